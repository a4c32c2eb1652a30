// Hooks-file change notifications on inotify.
#include "server/watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "server/systemd.h"

namespace kestrum::server {

namespace log = base::log;

namespace {

constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A file taking the name: created there, or renamed onto it (which replaces
// the watched file without any event on the file's own watch when another
// name keeps it alive, and with only a remove event when none does).
constexpr uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// True only when the path is known to be gone (not on other failures).
bool Missing(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

base::Error ErrnoError(const std::string& what) {
  return base::OSError(what, errno, base::ErrnoForm::kSystem);
}

// The directory and last element of `path`, as given ("hooks.json" is
// "." and "hooks.json").
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

base::Result<std::unique_ptr<FileWatcher>> FileWatcher::Create() {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return ErrnoError("inotify_init1");
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd));
}

FileWatcher::~FileWatcher() { Close(); }

void FileWatcher::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  watched_.clear();
}

bool FileWatcher::WdInUseLocked(int wd, const std::string& except) const {
  for (const auto& [path, w] : watched_) {
    if (path != except && (w.file_wd == wd || w.dir_wd == wd)) return true;
  }
  return false;
}

base::Error FileWatcher::WatchFileLocked(const std::string& path,
                                         Watched& w) {
  // The file is identified before the watch is made: should another file
  // take the path in between, the two differ and the next look at the path
  // (Replaced) moves the watch once more, where the other order would take
  // the new file for the watched one and miss the change.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrnoError("stat " + path);
  int wd = inotify_add_watch(fd_, path.c_str(), kFileMask);
  if (wd < 0) return ErrnoError("inotify_add_watch " + path);
  w.file_wd = wd;
  w.dev = st.st_dev;
  w.ino = st.st_ino;
  return base::Error();
}

void FileWatcher::UnwatchFileLocked(const std::string& path, Watched& w) {
  // inotify_rm_watch does not wait for the queue to drain.
  if (w.file_wd >= 0 && !WdInUseLocked(w.file_wd, path)) {
    inotify_rm_watch(fd_, w.file_wd);
  }
  w.file_wd = -1;
}

void FileWatcher::UnwatchDirLocked(const std::string& path, Watched& w) {
  if (w.dir_wd >= 0 && !WdInUseLocked(w.dir_wd, path)) {
    inotify_rm_watch(fd_, w.dir_wd);
  }
  w.dir_wd = -1;
}

base::Error FileWatcher::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  Watched w;
  if (auto it = watched_.find(path); it != watched_.end()) w = it->second;
  if (w.file_wd < 0) {
    if (base::Error err = WatchFileLocked(path, w); !err.ok()) return err;
  }
  if (w.dir_wd < 0) {
    auto [dir, name] = SplitPath(path);
    w.name = name;
    w.dir_wd = inotify_add_watch(fd_, dir.c_str(), kDirMask);
    if (w.dir_wd < 0) {
      log::Printf("cannot watch directory %s for files replacing %s: %v\n",
                  dir, path, ErrnoError("inotify_add_watch " + dir));
    }
  }
  watched_[path] = w;
  return base::Error();
}

base::Error FileWatcher::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(path);
  if (it == watched_.end()) {
    return base::Error::New("can't remove non-existent watch for: " + path);
  }
  UnwatchFileLocked(path, it->second);
  UnwatchDirLocked(path, it->second);
  watched_.erase(it);
  return base::Error();
}

bool FileWatcher::ReplacedLocked(const std::string& path,
                                 const Watched& w) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return w.file_wd < 0 || st.st_dev != w.dev || st.st_ino != w.ino;
}

bool FileWatcher::Replaced(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(path);
  return it != watched_.end() && ReplacedLocked(path, it->second);
}

base::Error FileWatcher::Rewatch(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(path);
  if (it == watched_.end()) {
    return base::Error::New("can't rewatch non-existent watch for: " + path);
  }
  UnwatchFileLocked(path, it->second);
  return WatchFileLocked(path, it->second);
}

void FileWatcher::Restore(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    bool lost;
    {
      std::lock_guard lock(mu_);
      auto it = watched_.find(path);
      lost = it == watched_.end() || it->second.dir_wd < 0 ||
             ReplacedLocked(path, it->second);
    }
    if (!lost) continue;
    {
      std::lock_guard lock(mu_);
      if (auto it = watched_.find(path); it != watched_.end()) {
        UnwatchFileLocked(path, it->second);
      }
    }
    if (base::Error err = Add(path); !err.ok()) {
      log::Print(log::Raw("error adding hooks file to the watcher\n"), err);
      continue;
    }
    log::Printf("watching hooks file %s again\n", path);
  }
}

FileWatcher::Batch FileWatcher::Next() {
  Batch batch;
  alignas(inotify_event) char buf[64 * 1024];
  ssize_t n;
  do {
    n = read(fd_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    batch.error = n == 0 ? base::Error::New("inotify: unexpected end of events")
                         : ErrnoError("read inotify events");
    return batch;
  }
  std::lock_guard lock(mu_);
  for (char* p = buf; p < buf + n;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    p += sizeof(inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      batch.error = base::Error::New("inotify: event queue overflow");
      continue;
    }
    if (ev->mask & IN_IGNORED) {
      // The kernel ended the watch (the file or directory is gone): forget
      // it. A watch removed by us meanwhile matches nothing any more.
      for (auto& [path, w] : watched_) {
        if (w.file_wd == ev->wd) w.file_wd = -1;
        if (w.dir_wd == ev->wd) w.dir_wd = -1;
      }
      continue;
    }
    if (ev->len > 0) {
      // A directory event: only the names of watched paths matter.
      const std::string name(ev->name);
      for (const auto& [path, w] : watched_) {
        if (w.dir_wd != ev->wd || w.name != name) continue;
        if (!Exists(path)) continue;
        FileEvent fe;
        fe.path = path;
        fe.arrived = true;
        batch.events.push_back(std::move(fe));
      }
      continue;
    }
    for (const auto& [path, w] : watched_) {
      if (w.file_wd != ev->wd) continue;
      FileEvent fe;
      fe.path = path;
      fe.write = ev->mask & IN_MODIFY;
      fe.remove = ev->mask & IN_DELETE_SELF;
      fe.rename = ev->mask & IN_MOVE_SELF;
      fe.attrib = ev->mask & IN_ATTRIB;
      if (!fe.remove && !fe.rename && !Exists(path)) continue;
      batch.events.push_back(std::move(fe));
    }
  }
  return batch;
}

namespace {

// A reload framed by the service manager's reload notifications.
void Reload(const Reloader& reloader, const std::string& path) {
  ReloadNotice notice;
  reloader.reloadHooks(path);
}

// A new file stands at the path: watch it from now on, and read it. The
// watch comes first: a write between the read and the watch would go
// unnoticed the other way round (a file created empty and then written).
void Overwritten(FileWatcher& watcher, const Reloader& reloader,
                 const std::string& path) {
  log::Printf("hooks file %s overwritten\n", path);
  (void)watcher.Rewatch(path);
  Reload(reloader, path);
}

}  // namespace

void watchForFileChange(FileWatcher& watcher, const Reloader& reloader) {
  for (;;) {
    FileWatcher::Batch batch = watcher.Next();
    if (!batch.error.ok()) {
      log::Println("watcher error:", batch.error);
      if (batch.events.empty()) {
        // A broken descriptor would fail at once again; do not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    for (const FileEvent& ev : batch.events) {
      if (ev.write) {
        log::Printf("hooks file %s modified\n", ev.path);
        Reload(reloader, ev.path);
      } else if (ev.arrived) {
        // Also seen after a rename away that was already handled below,
        // when the file that came back is the one watched now.
        if (watcher.Replaced(ev.path)) Overwritten(watcher, reloader, ev.path);
      } else if (ev.remove) {
        if (Missing(ev.path)) {
          log::Printf(
              "hooks file %s removed, no longer watching this file for "
              "changes, removing hooks that were loaded from it\n",
              ev.path);
          (void)watcher.Remove(ev.path);
          reloader.removeHooks(ev.path);
        } else if (watcher.Replaced(ev.path)) {
          // The last name of the watched file was taken by a rename over
          // it.
          Overwritten(watcher, reloader, ev.path);
        }
      } else if (ev.rename) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (Missing(ev.path)) {
          log::Printf(
              "hooks file %s removed, no longer watching this file for "
              "changes, and removing hooks that were loaded from it\n",
              ev.path);
          (void)watcher.Remove(ev.path);
          reloader.removeHooks(ev.path);
        } else {
          Overwritten(watcher, reloader, ev.path);
        }
      }
    }
  }
}

}  // namespace kestrum::server
