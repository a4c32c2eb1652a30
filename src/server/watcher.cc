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

namespace kestrum::server {

namespace log = base::log;

namespace {

constexpr uint32_t kMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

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
  paths_.clear();
}

base::Error FileWatcher::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  int wd = inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) return ErrnoError("inotify_add_watch " + path);
  std::vector<std::string>& paths = paths_[wd];
  for (const std::string& p : paths) {
    if (p == path) return base::Error();
  }
  paths.push_back(path);
  return base::Error();
}

base::Error FileWatcher::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = paths_.begin(); it != paths_.end(); ++it) {
    std::vector<std::string>& paths = it->second;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i] != path) continue;
      paths.erase(paths.begin() + static_cast<ptrdiff_t>(i));
      if (paths.empty()) {
        // inotify_rm_watch does not wait for the queue to drain.
        int wd = it->first;
        paths_.erase(it);
        if (inotify_rm_watch(fd_, wd) != 0) {
          return ErrnoError("inotify_rm_watch " + path);
        }
      }
      return base::Error();
    }
  }
  return base::Error::New("can't remove non-existent watch for: " + path);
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
    auto it = paths_.find(ev->wd);
    if (it == paths_.end()) continue;  // a watch removed meanwhile
    std::vector<std::string> paths = it->second;
    if (ev->mask & IN_IGNORED) {
      // The kernel ended the watch (the file is gone): forget it.
      paths_.erase(it);
      continue;
    }
    for (const std::string& path : paths) {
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
        reloader.reloadHooks(ev.path);
      } else if (ev.remove) {
        if (Missing(ev.path)) {
          log::Printf(
              "hooks file %s removed, no longer watching this file for "
              "changes, removing hooks that were loaded from it\n",
              ev.path);
          (void)watcher.Remove(ev.path);
          reloader.removeHooks(ev.path);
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
          log::Printf("hooks file %s overwritten\n", ev.path);
          reloader.reloadHooks(ev.path);
          (void)watcher.Remove(ev.path);
          (void)watcher.Add(ev.path);
        }
      }
    }
  }
}

}  // namespace kestrum::server
