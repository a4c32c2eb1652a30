// Loading hooks files into the registry.
#include "server/reload.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "base/log.h"
#include "server/check.h"

namespace kestrum::server {

namespace log = base::log;

namespace {

// One format for both occasions: the log ends an entry with one line end
// whether or not the message brings it.
constexpr const char* kDuplicateID =
    "error: hook with the id %s has already been loaded!\nplease check your "
    "hooks file for duplicate hooks ids!\n";

}  // namespace

Reloader::Loaded Reloader::LoadHooksFile(const std::string& path,
                                         Occasion occasion,
                                         bool own_entry) const {
  const bool start_up = occasion == Occasion::kStartUp;
  log::Printf(start_up ? "attempting to load hooks from %s\n"
                       : "attempting to reload hooks from %s\n",
              path);
  auto hooks = std::make_shared<hook::Hooks>();
  if (base::Error err = hooks->LoadFromFile(path, settings_.asTemplate);
      !err.ok()) {
    log::Printf("couldn't load hooks from file! %+v\n", err);
    if (!start_up) Notify(Event::kReloadFailed);
    return Loaded::kUnreadable;
  }
  log::Printf("found %d hook(s) in file\n", hooks->size());
  // The findings only ever reach a verbose log; quiet runs skip the work.
  if (settings_.verbose) {
    for (const hook::Finding& finding :
         LintHooksFile(path, settings_.asTemplate)) {
      log::Println(hook::FormatFinding(path, finding));
    }
  }

  // The duplicate check and the installation are one step for any other
  // load that runs meanwhile.
  auto install = [&]() -> Loaded {
    hook::Registry::Locked locked = registry_.Lock();
    hook::Registry::HooksPtr current;
    if (own_entry) current = locked.Get(path);
    std::set<std::string, std::less<>> seen;
    for (const hook::Hook& h : hooks->list()) {
      bool known_here = current && current->Match(h.ID) != nullptr;
      // Start-up lets a file repeat an ID of its own (the first one
      // answers); a reload refuses such a file.
      bool duplicate = (!known_here && locked.matchLoadedHook(h.ID)) ||
                       (!start_up && seen.contains(h.ID));
      if (duplicate) {
        if (start_up) log::Fatalf(kDuplicateID, h.ID);
        log::Printf(kDuplicateID, h.ID);
        log::Println("reverting hooks back to the previous configuration");
        return Loaded::kRefused;
      }
      seen.insert(h.ID);
      log::Printf("\tloaded: %s\n", h.ID);
    }
    locked.Install(path, std::move(hooks));
    return Loaded::kInstalled;
  };
  Loaded loaded = install();
  // Outside the registry's lock: the listener reads the registry.
  if (!start_up) {
    Notify(loaded == Loaded::kInstalled ? Event::kReloaded
                                        : Event::kReloadFailed);
  }
  return loaded;
}

void Reloader::ExitIfNoHooks(size_t loaded, Occasion occasion) const {
  if (settings_.verbose || settings_.noPanic || loaded != 0) return;
  log::SetOutput(base::Sink::Stdout());
  std::string message =
      "couldn't load any hooks from file!\naborting kestrum execution since "
      "the -verbose flag is set to false.\nIf, for some reason, you want "
      "kestrum to ";
  message += occasion == Occasion::kStartUp ? "start" : "run";
  message += " without the hooks, either use -verbose flag, or -nopanic";
  // The program's own message, line breaks meant.
  log::Fatalln(log::Raw(message));
}

void Reloader::loadAllHooks() const {
  std::set<std::string> read;
  for (const std::string& path : registry_.Files()) {
    // An entry for a path not read here yet was installed by a reload
    // signal that came first; its IDs are this file's own. A path given
    // twice meets its own hooks on the second load.
    if (LoadHooksFile(path, Occasion::kStartUp, !read.contains(path)) !=
        Loaded::kUnreadable) {
      read.insert(path);
    }
  }
  std::vector<std::string> started;
  {
    // Files that failed to load are neither watched nor reloaded.
    hook::Registry::Locked locked = registry_.Lock();
    std::vector<std::string> kept;
    for (const std::string& path : locked.files()) {
      if (locked.Has(path)) kept.push_back(path);
    }
    locked.files() = kept;
    started = std::move(kept);
  }
  {
    // Not under the registry's lock: reloads take mu_ first.
    std::lock_guard serial(mu_);
    started_with_ = std::move(started);
    Notify(Event::kStartedUp);
  }
  ExitIfNoHooks(registry_.lenLoadedHooks(), Occasion::kStartUp);
}

void Reloader::reloadHooks(const std::string& path) const {
  std::lock_guard serial(mu_);
  LoadHooksFile(path, Occasion::kReload, /*own_entry=*/true);
}

void Reloader::reloadAllHooks() const {
  const std::vector<std::string> files = registry_.Files();
  for (const std::string& path : files) reloadHooks(path);

  std::lock_guard serial(mu_);
  std::vector<std::string> back;
  for (const std::string& path : started_with_) {
    if (std::find(files.begin(), files.end(), path) != files.end()) continue;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    log::Printf("hooks file %s is back, loading it again\n", path);
    LoadHooksFile(path, Occasion::kReload, /*own_entry=*/true);
    back.push_back(path);
  }
  if (back.empty()) return;
  // Returning paths take their place in start-up's order; a file that did
  // not load stays out, as at start-up.
  hook::Registry::Locked locked = registry_.Lock();
  std::vector<std::string>& list = locked.files();
  std::vector<std::string> ordered;
  for (const std::string& path : started_with_) {
    bool listed = std::find(list.begin(), list.end(), path) != list.end();
    bool returned = std::find(back.begin(), back.end(), path) != back.end();
    if (listed || (returned && locked.Has(path))) ordered.push_back(path);
  }
  list = std::move(ordered);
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
  Notify(Event::kRemoved);
  log::Printf("removed %d hook(s) that were loaded from file %s\n", removed,
              path);
  ExitIfNoHooks(left, Occasion::kReload);
}

}  // namespace kestrum::server
