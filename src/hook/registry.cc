// The loaded-hooks registry and its readers-writer lock.
#include "hook/registry.h"

#include <mutex>
#include <shared_mutex>

namespace kestrum::hook {

// Visits files in ascending path order, as std::map keeps them, and returns the first match. The
// caller must hold mu_, shared or exclusive.
std::shared_ptr<const Hook> Registry::MatchIn(
    const std::map<std::string, HooksPtr, std::less<>>& map,
    std::string_view id) {
  for (const auto& [path, hooks] : map) {
    if (const Hook* h = hooks->Match(id)) {
      // Shares ownership of the whole list, so the hook outlives a later
      // replacement or removal of the list in the registry.
      return std::shared_ptr<const Hook>(hooks, h);
    }
  }
  return nullptr;
}

namespace {

size_t CountIn(
    const std::map<std::string, Registry::HooksPtr, std::less<>>& map) {
  size_t n = 0;
  // Assumes no null list, which Install guarantees.
  for (const auto& [path, hooks] : map) n += hooks->size();
  return n;
}

}  // namespace

std::shared_ptr<const Hook> Registry::matchLoadedHook(
    std::string_view id) const {
  std::shared_lock lock(mu_);
  // The returned hook stays usable after the shared lock is released.
  return MatchIn(hooks_, id);
}

size_t Registry::lenLoadedHooks() const {
  std::shared_lock lock(mu_);
  return CountIn(hooks_);
}

std::vector<std::string> Registry::Files() const {
  std::shared_lock lock(mu_);
  return files_;
}

std::vector<std::string> Registry::HookIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [path, hooks] : hooks_) {
    // Path order, then list order; repeated IDs are kept.
    for (const Hook& h : hooks->list()) ids.push_back(h.ID);
  }
  return ids;
}

std::shared_ptr<const Hook> Registry::Locked::matchLoadedHook(
    std::string_view id) const {
  // Takes no lock here: the Locked object's unique_lock is held for its whole lifetime.
  return MatchIn(registry_.hooks_, id);
}

size_t Registry::Locked::lenLoadedHooks() const {
  return CountIn(registry_.hooks_);
}

Registry::HooksPtr Registry::Locked::Get(const std::string& path) const {
  auto it = registry_.hooks_.find(path);
  // A fresh empty list is returned and nothing is inserted, so Has still reports false.
  if (it == registry_.hooks_.end()) return std::make_shared<const Hooks>();
  return it->second;
}

bool Registry::Locked::Has(const std::string& path) const {
  return registry_.hooks_.contains(path);
}

void Registry::Locked::Install(const std::string& path, HooksPtr hooks) {
  // The walks above assume every entry holds a list.
  if (hooks == nullptr) hooks = std::make_shared<const Hooks>();
  // Replacing drops the registry's hold on the old list; hooks already handed out keep it alive.
  registry_.hooks_.insert_or_assign(path, std::move(hooks));
}

void Registry::Locked::Erase(const std::string& path) {
  registry_.hooks_.erase(path);
}

}  // namespace kestrum::hook
