// The loaded-hooks registry: hooks-file path -> the hooks loaded from it.
#ifndef KESTRUM_HOOK_REGISTRY_H_
#define KESTRUM_HOOK_REGISTRY_H_

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hook.h"

namespace kestrum::hook {

// Maps each hooks-file path, exactly as given, to its immutable hook list,
// and holds the list of hooks-file paths (`hooksFiles`) under the same
// readers-writer lock. Lookups hold the lock shared; changes hold it
// exclusively. A hook handed out keeps its whole list alive, so it stays
// valid after the list has been replaced or removed.
class Registry {
 public:
  using HooksPtr = std::shared_ptr<const Hooks>;

  // The first hook with this ID, or null; file order is not defined, list
  // order decides within a file. Takes the lock shared.
  std::shared_ptr<const Hook> matchLoadedHook(std::string_view id) const;
  // The total number of loaded hooks. Takes the lock shared.
  size_t lenLoadedHooks() const;

  // Exclusive access for a caller that checks and changes in one step.
  class Locked {
   public:
    // matchLoadedHook for a caller that already holds the lock.
    std::shared_ptr<const Hook> matchLoadedHook(std::string_view id) const;
    size_t lenLoadedHooks() const;
    // The list of `path`; an empty list when the path has no entry.
    HooksPtr Get(const std::string& path) const;
    bool Has(const std::string& path) const;
    // Installs `hooks` for `path`, replacing any earlier list; null installs
    // an empty list.
    void Install(const std::string& path, HooksPtr hooks);
    // Deletes the entry of `path`; no entry is no error.
    void Erase(const std::string& path);
    // The hooks-file list (`hooksFiles`).
    std::vector<std::string>& files() { return registry_.files_; }

   private:
    friend class Registry;
    explicit Locked(Registry& registry)
        : registry_(registry), lock_(registry.mu_) {}
    Registry& registry_;
    std::unique_lock<std::shared_mutex> lock_;
  };
  Locked Lock() { return Locked(*this); }

  // A copy of the hooks-file list, taken under the shared lock.
  std::vector<std::string> Files() const;
  // The IDs of every loaded hook, in no set order, a repeated one as often
  // as it is loaded. Takes the lock shared.
  std::vector<std::string> HookIDs() const;

 private:
  static std::shared_ptr<const Hook> MatchIn(
      const std::map<std::string, HooksPtr, std::less<>>& map,
      std::string_view id);

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::map<std::string, HooksPtr, std::less<>> hooks_;
  // Guarded by mu_.
  std::vector<std::string> files_;
};

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_REGISTRY_H_
