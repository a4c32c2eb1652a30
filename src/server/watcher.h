// Hooks-file change notifications on Linux inotify, and the task that turns
// them into reloads and removals.
#ifndef KESTRUM_SERVER_WATCHER_H_
#define KESTRUM_SERVER_WATCHER_H_

#include <map>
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
};

// Watches individual files. Events are reported under the paths given to
// Add, whatever form the kernel knows them by.
class FileWatcher {
 public:
  static base::Result<std::unique_ptr<FileWatcher>> Create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  base::Error Add(const std::string& path);
  // Returns at once; events already queued for the path are dropped.
  base::Error Remove(const std::string& path);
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
  explicit FileWatcher(int fd) : fd_(fd) {}
  int fd_;
  std::mutex mu_;
  // Guarded by mu_: watch descriptor -> the paths given for it (two given
  // paths naming one file share a descriptor).
  std::map<int, std::vector<std::string>> paths_;
};

// watchForFileChange: runs for ever on the calling thread.
[[noreturn]] void watchForFileChange(FileWatcher& watcher,
                                     const Reloader& reloader);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_WATCHER_H_
