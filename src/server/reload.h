// Loading hooks files into the registry, at start-up and while the server
// runs.
#ifndef KESTRUM_SERVER_RELOAD_H_
#define KESTRUM_SERVER_RELOAD_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hook/registry.h"
#include "server/options.h"

namespace kestrum::server {

// The load operations of start-up, the file watcher and the signal task.
// Safe to call from several threads at once: the ID check and the swap of a
// file's list are one step under the registry's exclusive lock, and reloads
// and removals run one at a time, so that a file read earlier can never be
// installed over one read later.
class Reloader {
 public:
  Reloader(const Settings& settings, hook::Registry& registry)
      : settings_(settings), registry_(registry) {}

  // What changed the registry, or failed to.
  enum class Event {
    kStartedUp,     // start-up loaded every file
    kReloaded,      // a reload installed a file's hooks
    kReloadFailed,  // a reload kept the old hooks: unreadable or refused
    kRemoved,       // a file's hooks were removed
  };
  // Calls `listener` after each event, with the registry already changed,
  // on the thread that caused it; one call at a time. Set before the first
  // load.
  void OnEvent(std::function<void(Event)> listener) {
    listener_ = std::move(listener);
  }

  // Loads every path of the hooks-file list, in order, then drops from the
  // list the paths that failed to load. A hook ID that an earlier file
  // holds ends the process with status 1, as does a registry left without
  // hooks while neither -verbose nor -nopanic is on.
  void loadAllHooks() const;
  // Loads `path` again and installs its hooks in place of the old ones,
  // unless it fails to load or brings an ID that another file (or the new
  // list itself) already holds; then the old hooks stay.
  void reloadHooks(const std::string& path) const;
  // reloadHooks for every path of the hooks-file list, in order. Then a
  // path that start-up loaded and that was dropped since (its file was
  // removed) is loaded again when a file stands there now, and takes its
  // old place in the list when it loads.
  void reloadAllHooks() const;
  // Forgets `path` and its hooks. When no hooks are left and neither
  // -verbose nor -nopanic is on, the process ends with status 1.
  void removeHooks(const std::string& path) const;

 private:
  // Start-up and reloads log their own first line and no-hooks message,
  // and treat a duplicate ID differently (see LoadHooksFile).
  enum class Occasion { kStartUp, kReload };
  enum class Loaded { kUnreadable, kRefused, kInstalled };

  // Reads `path` and installs its hooks unless an ID is a duplicate: one
  // that another file's list holds or, on a reload, that the new list
  // repeats. IDs in the path's current list are the file's own when
  // `own_entry` is set. A duplicate ends the process at start-up and keeps
  // the old list on a reload. A reload's outcome goes to the listener.
  Loaded LoadHooksFile(const std::string& path, Occasion occasion,
                     bool own_entry) const;
  // Ends the process with status 1, the message on standard output, when
  // `loaded` is 0 and neither -verbose nor -nopanic is on.
  void ExitIfNoHooks(size_t loaded, Occasion occasion) const;

  void Notify(Event event) const {
    if (listener_) listener_(event);
  }

  const Settings& settings_;
  hook::Registry& registry_;
  std::function<void(Event)> listener_;
  mutable std::mutex mu_;  // held for a whole reload or removal
  // Guarded by mu_: the hooks-file list as start-up left it, which the list
  // never outgrows.
  mutable std::vector<std::string> started_with_;
};

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_RELOAD_H_
