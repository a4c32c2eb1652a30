// Reloading hooks files into the registry while the server runs.
#ifndef KESTRUM_SERVER_RELOAD_H_
#define KESTRUM_SERVER_RELOAD_H_

#include <mutex>
#include <string>

#include "hook/registry.h"
#include "server/options.h"

namespace kestrum::server {

// The reload operations shared by the file watcher and the signal task.
// Safe to call from several threads at once: the ID check and the swap of a
// file's list are one step under the registry's exclusive lock, and reloads
// and removals run one at a time, so that a file read earlier can never be
// installed over one read later.
class Reloader {
 public:
  Reloader(const Settings& settings, hook::Registry& registry)
      : settings_(settings), registry_(registry) {}

  // Loads `path` again and installs its hooks in place of the old ones,
  // unless it fails to load or brings an ID that another file (or the new
  // list itself) already holds; then the old hooks stay.
  void reloadHooks(const std::string& path) const;
  // reloadHooks for every path of the hooks-file list, in order.
  void reloadAllHooks() const;
  // Forgets `path` and its hooks. When no hooks are left and neither
  // -verbose nor -nopanic is on, the process ends with status 1.
  void removeHooks(const std::string& path) const;

 private:
  const Settings& settings_;
  hook::Registry& registry_;
  mutable std::mutex mu_;  // held for a whole reload or removal
};

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_RELOAD_H_
