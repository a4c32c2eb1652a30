// The registry of live temporary files.
#include "base/temp_registry.h"

#include <unistd.h>

#include <cerrno>

namespace kestrum::base {
namespace {

// Storage that is never torn down: the signal task may sweep while the
// process runs its exit handlers.
union ImmortalRegistry {
  ImmortalRegistry() : value() {}
  ~ImmortalRegistry() {}
  TempRegistry value;
};

}  // namespace

int TempRegistry::Create(std::string& path,
                         const std::function<int(std::string&)>& create) {
  // The file is made under the lock: a sweep that ran between making and
  // registering would leave it behind.
  std::lock_guard lock(mu_);
  if (closed_) return -ECANCELED;
  int fd = create(path);
  if (fd < 0) return errno != 0 ? -errno : -EIO;
  paths_.insert(path);
  return fd;
}

int TempRegistry::Remove(const std::string& path) {
  // Deleted under the lock too: forgotten first and deleted later, the file
  // would escape a sweep that came in between.
  std::lock_guard lock(mu_);
  paths_.erase(path);
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

void TempRegistry::RemoveAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const std::string& path : paths_) unlink(path.c_str());
  paths_.clear();
}

TempRegistry& TempFiles() {
  static ImmortalRegistry registry;
  return registry.value;
}

}  // namespace kestrum::base
