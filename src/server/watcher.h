// Hooks-file change notifications on Linux inotify, and the task that turns
// them into reloads and removals.
#ifndef KESTRUM_SERVER_WATCHER_H_
#define KESTRUM_SERVER_WATCHER_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "server/reload.h"

namespace kestrum::server {

// One notification for a watched path.
struct FileEvent {
  std::string path;  // the path as it was given to Add
  bool write = false;
  bool remove = false;
  bool rename = false;
  bool attrib = false;
  // A file was created at the path or renamed onto it (seen on the watch of
  // the path's directory).
  bool arrived = false;
};

// Watches individual files, each through two watches: one on the file,
// which reports writes, removal and renames, and one on its directory,
// which reports another file taking the path (a rename over it, as atomic
// saves do), a change the file's own watch never reports. Events are
// reported under the paths given to Add, whatever form the kernel knows
// them by. Safe to call from several threads; only one may call Next.
class FileWatcher {
 public:
  static base::Result<std::unique_ptr<FileWatcher>> Create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Fails when the file cannot be watched. Its directory is watched when it
  // can be; without that watch a replaced file goes unnoticed until
  // Restore, which is logged.
  base::Error Add(const std::string& path);
  // Returns at once; events already queued for the path are dropped.
  base::Error Remove(const std::string& path);
  // True when a file stands at `path` (an added path) that is not the file
  // watched for it: it was replaced, or its watch was lost.
  bool Replaced(const std::string& path);
  // Moves the file watch of `path` to the file that stands there now,
  // keeping the directory watch. When no file is there, the path is left
  // without a file watch until one arrives.
  base::Error Rewatch(const std::string& path);
  // After a reload signal: every path of `paths` whose watch was lost or
  // that was never added (its file was removed and has come back) is
  // watched again, on the file that stands there now; logged per path.
  void Restore(const std::vector<std::string>& paths);
  void Close();

  // Waits for the next batch: events, or an error from the notification
  // stream. Events other than remove and rename whose path no longer exists
  // are dropped here.
  struct Batch {
    std::vector<FileEvent> events;
    base::Error error;
  };
  Batch Next();

 private:
  // What is watched for one path.
  struct Watched {
    int file_wd = -1;  // -1: the file watch ended or could not be made
    dev_t dev = 0;     // the file watched, as it was when watched
    ino_t ino = 0;
    int dir_wd = -1;   // -1: the directory is not watched
    std::string name;  // the path's last element, as the directory lists it
  };

  explicit FileWatcher(int fd) : fd_(fd) {}
  // These run with mu_ held.
  base::Error WatchFileLocked(const std::string& path, Watched& w);
  void UnwatchFileLocked(const std::string& path, Watched& w);
  void UnwatchDirLocked(const std::string& path, Watched& w);
  bool ReplacedLocked(const std::string& path, const Watched& w) const;
  bool WdInUseLocked(int wd, const std::string& except) const;

  int fd_;
  std::mutex mu_;
  // Guarded by mu_: every added path. Two paths naming one file (or one
  // directory) share the kernel's watch descriptor.
  std::map<std::string, Watched> watched_;
};

// watchForFileChange: runs for ever on the calling thread.
[[noreturn]] void watchForFileChange(FileWatcher& watcher,
                                     const Reloader& reloader);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_WATCHER_H_
