// The program: option parsing, start-up and serving.
#ifndef KESTRUM_SERVER_STARTUP_H_
#define KESTRUM_SERVER_STARTUP_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/hook_run.h"
#include "exec/scheduler.h"
#include "hook/registry.h"
#include "http/handler.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "pidfile/pidfile.h"
#include "queue/redis_client.h"
#include "queue/sender.h"
#include "queue/worker.h"
#include "server/observability.h"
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
  // -check: reports on the hooks files and returns the exit status.
  int CheckHooks();
  // -queue-status: prints the queue's state; the exit status.
  int ShowQueueStatus();
  // Lets the allocator keep freed memory for the next requests rather than
  // handing it back after each one.
  void KeepFreedMemoryForReuse();
  // With -metrics-listen: the counters, fed by runs and reloads.
  void SetUpMetrics();
  // These queue their failures in `errors` instead of stopping.
  void CheckHealthPathOption(std::vector<std::string>& errors);
  void OpenSocket(std::vector<std::string>& errors);
  void OpenMetricsSocket(std::vector<std::string>& errors);
  void DropPrivileges(std::vector<std::string>& errors);
  void OpenLogFile(std::vector<std::string>& errors);
  // On USR1 and HUP: the -logfile path opened again (a rotated file is
  // followed by a new one); nothing without -logfile.
  void ReopenLogFile();
  // With -queue: reads its URL, password and key files and makes the link
  // to Redis (which connects on first use).
  void OpenQueue(std::vector<std::string>& errors);
  // With -worker: starts taking runs from the queue.
  void StartWorker();
  void SilenceLogUnlessVerbose();
  void WritePIDFile();
  void RemovePIDFile();
  void StartSignals();
  // Reloads every hooks file on a signal, and watches again what lost its
  // watch.
  void ReloadOnSignal();
  // False when a hooks file could not be watched: the program ends.
  bool StartWatcher();
  void NormaliseHTTPMethods();
  // Serves the metrics listener on a thread of its own.
  void ServeMetrics(const http::ConnectionLimits& limits);
  // Serves until the server fails for good; its error.
  base::Error Serve();
  // Runs the clean-ups in reverse order of registration.
  void RunCleanups();
  // On INT or TERM with -shutdown-timeout: stops accepting, drops the runs
  // that have not started, gives running commands the time-out to finish,
  // then stops their process groups (TERM, KILL after the grace) and waits
  // for the requests in flight to be answered. Runs on the signal task.
  void Drain();

  Settings settings_;
  hook::Registry registry_;
  Reloader reloader_;
  std::string address_;
  // The -logfile destination, also after the log was silenced or pointed
  // elsewhere; null without -logfile.
  std::shared_ptr<base::Sink> log_file_;
  exec::RunSettings run_settings_;
  std::unique_ptr<exec::Scheduler> scheduler_;
  // With -queue; the link goes after the sender that uses it.
  std::unique_ptr<queue::RedisLink> queue_link_;
  std::unique_ptr<queue::Sender> queue_sender_;
  // With -worker, started once the hooks are loaded.
  std::unique_ptr<queue::Worker> queue_worker_;
  http::HttpServer server_;
  // With -metrics-listen only.
  std::unique_ptr<metrics::Metrics> metrics_;
  std::unique_ptr<MetricsRunObserver> run_observer_;
  http::HttpServer metrics_server_;
  // Set once a stop has begun: serving that ends meanwhile must not end
  // the process under the stop.
  std::atomic<bool> stopping_{false};
  std::optional<pidfile::PIDFile> pid_file_;
  std::unique_ptr<FileWatcher> watcher_;
  // watcher_ for the signal task, which starts before the watcher exists.
  std::atomic<FileWatcher*> live_watcher_{nullptr};
  // The listening socket came from systemd; -ip and -port were not used.
  bool socket_activated_ = false;
  // -worker-only was passed a socket by systemd, and closed it.
  bool socket_refused_ = false;
  // What runs when serving ends (not on fatal ends or signals).
  std::vector<std::function<void()>> cleanups_;
};

// The handler the server serves with: the router, answering "/" and the hook
// route, each behind the request-ID, access-log and panic-recovery
// middleware (and the request dumper with -debug). With -health-path, that
// path is answered before the router, behind the middleware only with
// -debug. With `metrics`, every answer and rule outcome is counted there.
// Every argument must outlive it and every run it starts.
http::Handler NewServerHandler(const Settings& settings,
                               hook::Registry& registry,
                               exec::Scheduler& scheduler,
                               const exec::RunSettings& runs,
                               metrics::Metrics* metrics = nullptr,
                               queue::Sender* queue = nullptr);

}  // namespace kestrum::server

#endif  // KESTRUM_SERVER_STARTUP_H_
