// The program: option parsing, start-up and serving.
#ifndef KESTRUM_SERVER_STARTUP_H_
#define KESTRUM_SERVER_STARTUP_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hook/registry.h"
#include "http/handler.h"
#include "http/server.h"
#include "pidfile/pidfile.h"
#include "server/options.h"
#include "server/reload.h"
#include "server/watcher.h"

namespace kestrum::server {

inline constexpr const char* kVersion = "2.8.0";

// The process: its settings, the loaded hooks and what serving holds on to.
// The tasks that start-up starts (signals, file watcher, connections,
// background runs) use it until the process ends, so it must outlive them
// all: main keeps it and ends with _Exit, never destroying it.
class Program {
 public:
  Program() : reloader_(settings_, registry_) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs kestrum with the command line; returns the exit status (some paths
  // end the process themselves). Call once.
  int Run(int argc, char** argv);

 private:
  // Each step that can end the program returns its exit status.
  std::optional<int> ParseOptions(int argc, char** argv);
  std::optional<int> AnswerVersionOrCipherList();
  std::optional<int> CheckPrivilegeOptions();
  void ApplyImpliedSettings();
  // These three queue their failures in `errors` instead of stopping.
  void OpenSocket(std::vector<std::string>& errors);
  void DropPrivileges(std::vector<std::string>& errors);
  void OpenLogFile(std::vector<std::string>& errors);
  void SilenceLogUnlessVerbose();
  void WritePIDFile();
  void RemovePIDFile();
  void StartSignals();
  // False when a hooks file could not be watched: the program ends.
  bool StartWatcher();
  void NormaliseHTTPMethods();
  // Serves until the server fails for good; its error.
  base::Error Serve();
  // Runs the clean-ups in reverse order of registration.
  void RunCleanups();

  Settings settings_;
  hook::Registry registry_;
  Reloader reloader_;
  std::string address_;
  http::HttpServer server_;
  std::optional<pidfile::PIDFile> pid_file_;
  std::unique_ptr<FileWatcher> watcher_;
  // What runs when serving ends (not on fatal ends or signals).
  std::vector<std::function<void()>> cleanups_;
};

// The handler the server serves with: the router, answering "/" and the hook
// route, each behind the request-ID, access-log and panic-recovery
// middleware (and the request dumper with -debug). `settings` and
// `registry` must outlive it.
http::Handler NewServerHandler(const Settings& settings,
                                  hook::Registry& registry);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_STARTUP_H_
