// Reloading hooks files into the registry.
#include "server/reload.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/log.h"

namespace kestrum::server {

namespace log = base::log;

void Reloader::reloadHooks(const std::string& path) const {
  std::lock_guard serial(mu_);
  log::Printf("attempting to reload hooks from %s\n", path);
  auto hooks = std::make_shared<hook::Hooks>();
  if (base::Error err = hooks->LoadFromFile(path, settings_.asTemplate);
      !err.ok()) {
    log::Printf("couldn't load hooks from file! %+v\n", err);
    return;
  }
  log::Printf("found %d hook(s) in file\n", hooks->size());

  hook::Registry::Locked locked = registry_.Lock();
  hook::Registry::HooksPtr current = locked.Get(path);
  std::set<std::string, std::less<>> seen;
  for (const hook::Hook& h : hooks->list()) {
    bool known_here = current && current->Match(h.ID) != nullptr;
    bool duplicate = (!known_here && locked.matchLoadedHook(h.ID)) ||
                     seen.contains(h.ID);
    if (duplicate) {
      log::Printf(
          "error: hook with the id %s has already been loaded!\nplease check "
          "your hooks file for duplicate hooks ids!",
          h.ID);
      log::Println("reverting hooks back to the previous configuration");
      return;
    }
    seen.insert(h.ID);
    log::Printf("\tloaded: %s\n", h.ID);
  }
  locked.Install(path, std::move(hooks));
}

void Reloader::reloadAllHooks() const {
  for (const std::string& path : registry_.Files()) reloadHooks(path);
}

void Reloader::removeHooks(const std::string& path) const {
  std::lock_guard serial(mu_);
  size_t removed = 0;
  size_t left = 0;
  {
    hook::Registry::Locked locked = registry_.Lock();
    if (locked.Has(path)) {
      hook::Registry::HooksPtr hooks = locked.Get(path);
      for (const hook::Hook& h : hooks->list()) {
        log::Printf("\tremoving: %s\n", h.ID);
      }
      removed = hooks->size();
    }
    std::vector<std::string>& files = locked.files();
    files.erase(std::remove(files.begin(), files.end(), path), files.end());
    locked.Erase(path);
    left = locked.lenLoadedHooks();
  }
  log::Printf("removed %d hook(s) that were loaded from file %s\n", removed,
              path);
  if (!settings_.verbose && !settings_.noPanic && left == 0) {
    log::SetOutput(base::Sink::Stdout());
    // The program's own message, line breaks meant.
    log::Fatalln(log::Raw(
        "couldn't load any hooks from file!\naborting kestrum execution since "
        "the -verbose flag is set to false.\nIf, for some reason, you want "
        "kestrum to run without the hooks, either use -verbose flag, or "
        "-nopanic"));
  }
}

}  // namespace kestrum::server
