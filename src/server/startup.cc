// The start-up sequence: from the command line to serving.
#include "server/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/strings.h"
#include "exec/process.h"
#include "hook/forwarded.h"
#include "hook/registry.h"
#include "http/router.h"
#include "http/server.h"
#include "http/tls_settings.h"
#include "middleware/dumper.h"
#include "middleware/logger.h"
#include "middleware/recovery.h"
#include "middleware/request_id.h"
#include "pidfile/pidfile.h"
#include "queue/status.h"
#include "server/check.h"
#include "server/droppriv.h"
#include "server/hook_handler.h"
#include "server/log_file.h"
#include "server/options.h"
#include "server/signals.h"
#include "server/systemd.h"
#include "server/watcher.h"

namespace kestrum::server {

namespace log = base::log;

namespace {

base::Error WriteAllFd(int fd, std::string_view data) {
  return base::WriteAll(fd, data, "/dev/stdout", base::ErrnoForm::kSystem);
}

http::Handler Chain(const std::vector<http::Middleware>& middlewares,
                       http::Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

// How to reach the -queue Redis: its URL, with the password of
// -queue-password-file when given. Errors never show the password.
base::Result<queue::ConnectOptions> QueueConnectOptions(
    const Settings& settings) {
  base::Result<queue::RedisURL> url = queue::ParseRedisURL(settings.queueURL);
  if (!url.ok()) return url.error();
  if (!settings.queuePasswordFile.empty()) {
    if (!url->password.empty()) {
      return base::Error::New(
          "a password in both the URL and -queue-password-file");
    }
    base::Result<std::string> password =
        queue::ReadPasswordFile(settings.queuePasswordFile);
    if (!password.ok()) return password.error();
    url->password = std::move(*password);
  }
  queue::ConnectOptions options;
  options.url = std::move(*url);
  options.connect_timeout = std::chrono::seconds(2);
  options.command_timeout = std::chrono::seconds(5);
  return options;
}

// This process's name in the workers' group: host and process ID.
std::string WorkerName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] != '\0' ? host : "worker") + "-" +
         std::to_string(getpid());
}

// Records the client that a trusted proxy forwards for on the request, so
// that every later layer (access log, dump, rules) sees the same address.
http::Middleware TrustForwardingHeaders(const hook::TrustedProxies& trusted) {
  return [&trusted](http::Handler next) -> http::Handler {
    return [&trusted, next = std::move(next)](http::ResponseWriter& w,
                                              http::HttpRequest& r) {
      if (std::optional<hook::IPAddress> client =
              hook::ForwardedClient(trusted, r.remote_addr, r.headers)) {
        r.forwarded_for = hook::FormatIPAddress(*client);
      }
      return next(w, r);
    };
  };
}

}  // namespace

http::Handler NewServerHandler(const Settings& settings,
                               hook::Registry& registry,
                               exec::Scheduler& scheduler,
                               const exec::RunSettings& runs,
                               metrics::Metrics* metrics,
                               queue::Sender* queue) {
  std::vector<http::Middleware> middlewares;
  // Outermost, and only when asked for: without trusted proxies the
  // forwarding headers are not even looked at.
  if (!settings.trustedProxies.empty()) {
    middlewares.push_back(TrustForwardingHeaders(settings.trustedProxies));
  }
  middlewares.insert(middlewares.end(), {
      middleware::RequestID({middleware::UseXRequestIDHeaderOption(
                                 settings.useXRequestID),
                             middleware::XRequestIDLimitOption(
                                 settings.xRequestIDLimit)}),
      middleware::NewLogger(),
      middleware::Recoverer(),
  });
  // Innermost, writing to the log's destination as it is now.
  if (settings.debug) {
    middlewares.push_back(
        middleware::Dumper(base::log::Output(), base::log::CurrentFormat()));
  }
  http::Handler root = [](http::ResponseWriter& w,
                             http::HttpRequest&) -> boost::asio::awaitable<void> {
    w.Write("OK");
    co_return;
  };
  auto hook_handler = std::make_shared<HookHandler>(
      settings, registry, scheduler, runs, metrics, queue);
  auto router = std::make_shared<http::Router>(
      settings.hooksURLPrefix, Chain(middlewares, root),
      Chain(middlewares, [hook_handler](http::ResponseWriter& w,
                                        http::HttpRequest& r) {
        return (*hook_handler)(w, r);
      }));
  http::Handler serve = [router](http::ResponseWriter& w,
                                 http::HttpRequest& r) {
    return router->Serve(w, r);
  };
  // Health probes are not counted either: they would drown the requests
  // that matched no hook.
  if (metrics != nullptr) serve = CountRequests(*metrics, std::move(serve));
  if (!settings.healthPath.empty()) {
    // Probes come every few seconds: they stay out of the access log
    // unless everything is to be seen.
    http::Handler health = NewHealthHandler(registry, scheduler);
    if (settings.debug) health = Chain(middlewares, std::move(health));
    serve = [serve = std::move(serve), health = std::move(health),
             &path = settings.healthPath](http::ResponseWriter& w,
                                          http::HttpRequest& r) {
      return r.path == path ? health(w, r) : serve(w, r);
    };
  }
  return serve;
}

int Program::Run(int argc, char** argv) {
  // Writes to a closed connection or pipe report an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  InitialSignalDispositions();

  if (std::optional<int> status = ParseOptions(argc, argv)) return *status;
  if (std::optional<int> status = AnswerVersionOrCipherList()) return *status;
  if (std::optional<int> status = CheckPrivilegeOptions()) return *status;
  ApplyImpliedSettings();
  if (settings_.justCheckHooks) return CheckHooks();
  if (settings_.justQueueStatus) return ShowQueueStatus();
  KeepFreedMemoryForReuse();
  SetUpMetrics();

  // Failures up to here are written once the log's destination is known,
  // all of them, in this order.
  std::vector<std::string> errors;
  CheckHealthPathOption(errors);
  OpenSocket(errors);
  OpenMetricsSocket(errors);
  DropPrivileges(errors);
  OpenLogFile(errors);
  OpenQueue(errors);
  log::SetPrefix("[kestrum] ");
  log::SetFormat(settings_.logFormat);
  if (!errors.empty()) {
    for (const std::string& message : errors) log::Println(message);
    return 1;
  }
  SilenceLogUnlessVerbose();

  WritePIDFile();
  log::Println(std::string("version ") + kVersion + " starting");
  if (socket_refused_) {
    log::Println("closed the socket passed by systemd: -worker-only serves "
                 "no HTTP");
  }
  if (socket_activated_) {
    log::Printf("serving on the socket passed by systemd (%s); -ip and -port "
                "are ignored\n",
                address_);
  }
  StartSignals();
  reloader_.loadAllHooks();
  if (!StartWatcher()) {
    RunCleanups();
    return 0;
  }
  NormaliseHTTPMethods();
  StartWorker();
  // Hooks loaded, the listener open: connections wait in its backlog until
  // serving accepts them.
  NotifyReady();
  log::Print(Serve());
  NotifyStopping();
  // A stop in progress ends the process itself once it has drained.
  while (stopping_.load()) pause();
  RunCleanups();
  return 0;
}

std::optional<int> Program::ParseOptions(int argc, char** argv) {
  ParseResult parsed = ParseCommandLine(argc, argv, &settings_);
  if (parsed.outcome == ParseOutcome::kOk) return std::nullopt;
  base::Sink::Stderr()->Write(parsed.output);
  return 2;
}

std::optional<int> Program::AnswerVersionOrCipherList() {
  if (settings_.justDisplayVersion) {
    base::Sink::Stdout()->Write(std::string("kestrum version ") + kVersion +
                                "\n");
    return 0;
  }
  if (settings_.justListCiphers) {
    uint16_t min_version = http::getTLSMinVersion(settings_.tlsMinVersion);
    base::Error err = http::writeTLSSupportedCipherStrings(
        [](std::string_view line) { return WriteAllFd(1, line); },
        min_version);
    if (!err.ok()) {
      (void)WriteAllFd(1, err.message() + "\n");
      return 1;
    }
    return 0;
  }
  return std::nullopt;
}

std::optional<int> Program::CheckPrivilegeOptions() {
  if (settings_.setUID.given() == settings_.setGID.given()) {
    return std::nullopt;
  }
  base::Sink::Stdout()->Write(
      "error: setuid and setgid options must be used together\n");
  return 1;
}

void Program::ApplyImpliedSettings() {
  if (settings_.debug || !settings_.logPath.empty()) settings_.verbose = true;
  if (settings_.workerOnly) settings_.worker = true;
  run_settings_.kill_grace = settings_.killGrace;
  run_settings_.max_output = std::max<int64_t>(settings_.maxCommandOutput, 0);
  scheduler_ = std::make_unique<exec::Scheduler>(settings_.maxConcurrentRuns,
                                                 settings_.maxQueuedRuns);
  if (settings_.hooksFiles.paths.empty()) {
    settings_.hooksFiles.paths.push_back("hooks.json");
  }
}

int Program::CheckHooks() {
  // Before any socket, log file or PID file: the report is all it makes.
  log::SetPrefix("[kestrum] ");
  SilenceLogUnlessVerbose();
  return CheckHooksFiles(settings_, *base::Sink::Stdout());
}

int Program::ShowQueueStatus() {
  auto fail = [](std::string_view why) {
    base::Sink::Stderr()->Write(
        base::Format("error reading the queue status: %s\n", why));
    return 1;
  };
  if (settings_.queueURL.empty()) return fail("-queue-status needs -queue");
  base::Result<queue::ConnectOptions> options = QueueConnectOptions(settings_);
  if (!options.ok()) return fail(options.error().message());
  base::Result<std::string> report =
      queue::QueueStatus(*options, queue::QueueKeys());
  if (!report.ok()) return fail(report.error().message());
  base::Sink::Stdout()->Write(*report);
  return 0;
}

void Program::KeepFreedMemoryForReuse() {
  // The connection loop hands back what large requests leave behind.
  base::KeepFreedMemory();
}

void Program::OpenSocket(std::vector<std::string>& errors) {
  if (settings_.workerOnly) {
    // Nothing is served: a socket passed by systemd is closed rather than
    // left to queue connections that no one answers.
    base::Result<int> passed = TakeListenSocket();
    if (passed.ok() && *passed >= 0) {
      close(*passed);
      socket_refused_ = true;
    }
    return;
  }
  address_ = base::Format("%s:%d", settings_.ip, settings_.port);
  // Before any other thread: this edits the environment.
  base::Result<int> passed = TakeListenSocket();
  if (!passed.ok()) {
    errors.push_back(
        base::Format("error listening on port: %s", passed.error()));
    return;
  }
  if (*passed >= 0) {
    if (base::Error err = server_.Adopt(*passed); !err.ok()) {
      errors.push_back(base::Format("error listening on port: %s", err));
      return;
    }
    address_ = server_.local_address();
    socket_activated_ = true;
    return;
  }
  if (base::Error err = server_.Listen(address_); !err.ok()) {
    errors.push_back(base::Format("error listening on port: %s", err));
  }
}

void Program::SetUpMetrics() {
  if (settings_.metricsListen.empty()) return;
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  metrics_ = std::make_unique<metrics::Metrics>(kVersion, now);
  run_observer_ = std::make_unique<MetricsRunObserver>(*metrics_);
  run_settings_.observer = run_observer_.get();
  // Before the signal task starts: its reloads are counted too.
  reloader_.OnEvent([this](Reloader::Event event) {
    if (event == Reloader::Event::kReloaded) metrics_->CountReload(true);
    if (event == Reloader::Event::kReloadFailed) metrics_->CountReload(false);
    metrics_->SetLoadedHooks(registry_.HookIDs());
  });
}

void Program::CheckHealthPathOption(std::vector<std::string>& errors) {
  if (settings_.healthPath.empty()) return;
  if (settings_.workerOnly) {
    errors.push_back(
        "error: -health-path needs the HTTP listener, which -worker-only "
        "does not open");
    return;
  }
  base::Error err =
      CheckHealthPath(settings_.healthPath, settings_.hooksURLPrefix);
  if (!err.ok()) errors.push_back("error: " + err.message());
}

void Program::OpenMetricsSocket(std::vector<std::string>& errors) {
  if (settings_.metricsListen.empty()) return;
  // Before the privilege drop, like the main socket.
  if (base::Error err = metrics_server_.Listen(settings_.metricsListen);
      !err.ok()) {
    errors.push_back(
        base::Format("error listening on metrics address: %s", err));
  }
}

void Program::DropPrivileges(std::vector<std::string>& errors) {
  if (!settings_.setUID.given()) return;
  // Also when the socket failed: its error and this one are both reported.
  // Names are looked up before anything changes, so that an unknown one
  // leaves the process as it was.
  base::Result<int64_t> gid = ResolveGroupID(settings_.setGID);
  base::Result<int64_t> uid = ResolveUserID(settings_.setUID);
  base::Error err = !gid.ok()   ? gid.error()
                    : !uid.ok() ? uid.error()
                                : dropPrivileges(*uid, *gid);
  if (!err.ok()) {
    errors.push_back(base::Format("error dropping privileges: %s", err));
  }
}

void Program::OpenLogFile(std::vector<std::string>& errors) {
  if (settings_.logPath.empty()) return;
  // Opened after the privilege drop, so with the lowered identity.
  base::Result<int> fd = server::OpenLogFile(settings_.logPath);
  if (!fd.ok()) {
    errors.push_back(base::Format("error opening log file %q: %v",
                                  settings_.logPath, fd.error()));
    return;
  }
  log_file_ = std::make_shared<base::Sink>(*fd, true);
  log::SetOutput(log_file_);
}

void Program::ReopenLogFile() {
  if (log_file_ != nullptr)
    server::ReopenLogFile(settings_.logPath, *log_file_);
}

void Program::OpenQueue(std::vector<std::string>& errors) {
  const bool wanted = !settings_.queueURL.empty();
  auto fail = [&](std::string_view why) {
    errors.push_back(base::Format("error setting up the queue: %s", why));
  };
  if (!wanted) {
    if (!settings_.queuePasswordFile.empty() ||
        !settings_.queueKeyFiles.paths.empty() || settings_.worker) {
      fail("-queue-password-file, -queue-key-file, -worker and -worker-only "
           "need -queue");
    }
    return;
  }
  if (settings_.queueMaxAttempts < 1) {
    return fail("-queue-max-attempts must be at least 1");
  }
  if (settings_.queueMaxAge.count() <= 0) {
    return fail("-queue-max-age must be longer than 0");
  }
  base::Result<queue::ConnectOptions> connect = QueueConnectOptions(settings_);
  if (!connect.ok()) return fail(connect.error().message());
  // Entries are always signed: without a key, whoever can write to Redis
  // could hand workers runs.
  if (settings_.queueKeyFiles.paths.empty()) {
    return fail("-queue needs -queue-key-file");
  }
  base::Result<queue::EntryKey> key =
      queue::EntryKey::FromFiles(settings_.queueKeyFiles.paths);
  if (!key.ok()) return fail(key.error().message());
  queue::ConnectOptions options = std::move(*connect);
  if (settings_.worker) {
    queue::WorkerSettings worker;
    worker.consumer = WorkerName();
    worker.max_attempts = settings_.queueMaxAttempts;
    worker.claim_after = settings_.queueClaimAfter;
    worker.kill_grace = settings_.killGrace;
    worker.max_age = settings_.queueMaxAge;
    queue_worker_ = std::make_unique<queue::Worker>(
        options, *key, queue::QueueKeys(), worker, registry_, *scheduler_,
        run_settings_);
  }
  queue_link_ = std::make_unique<queue::RedisLink>(std::move(options));
  queue_sender_ = std::make_unique<queue::Sender>(
      *queue_link_, std::move(*key), settings_.queueMaxAge);
}

void Program::StartWorker() {
  if (queue_worker_) queue_worker_->Start();
}

void Program::SilenceLogUnlessVerbose() {
  if (!settings_.verbose) log::SetOutput(nullptr);
}

void Program::WritePIDFile() {
  if (settings_.pidPath.empty()) return;
  base::Result<pidfile::PIDFile> created = pidfile::New(settings_.pidPath);
  if (!created.ok()) log::Fatalf("Error creating pidfile: %v", created.error());
  pid_file_ = *created;
  cleanups_.push_back([this] { RemovePIDFile(); });
}

void Program::RemovePIDFile() {
  if (!pid_file_) return;
  if (base::Error err = pid_file_->Remove(); !err.ok()) log::Print(err);
}

void Program::StartSignals() {
  // Before the signal task starts, so that no reload sees an empty list.
  registry_.Lock().files() = settings_.hooksFiles.paths;
  setupSignals([this] { ReopenLogFile(); }, [this] { ReloadOnSignal(); },
               [this] {
                 NotifyStopping();
                 Drain();
               },
               [this] { RemovePIDFile(); });
}

void Program::ReloadOnSignal() {
  ReloadNotice notice;
  reloader_.reloadAllHooks();
  if (FileWatcher* watcher = live_watcher_.load()) {
    watcher->Restore(registry_.Files());
  }
}

bool Program::StartWatcher() {
  if (!settings_.hotReload) return true;
  base::Result<std::unique_ptr<FileWatcher>> created = FileWatcher::Create();
  if (!created.ok()) {
    log::Fatal(log::Raw("error creating file watcher instance\n"),
               created.error());
  }
  watcher_ = std::move(*created);
  cleanups_.push_back([this] { watcher_->Close(); });
  for (const std::string& path : registry_.Files()) {
    log::Printf("setting up file watcher for %s\n", path);
    if (base::Error err = watcher_->Add(path); !err.ok()) {
      log::Print(log::Raw("error adding hooks file to the watcher\n"), err);
      return false;
    }
  }
  live_watcher_.store(watcher_.get());
  std::thread([this] { watchForFileChange(*watcher_, reloader_); }).detach();
  return true;
}

void Program::NormaliseHTTPMethods() {
  std::string methods;
  for (char c : settings_.httpMethods) {
    if (c != ' ') methods += c;
  }
  settings_.httpMethods = base::ToUpperASCII(methods);
}

void Program::ServeMetrics(const http::ConnectionLimits& limits) {
  if (!metrics_) return;
  log::Printf("serving metrics on http://%s/metrics\n",
              metrics_server_.local_address());
  // One I/O thread is plenty for a scraper now and then, and keeps scrapes
  // off the threads that serve hooks.
  std::thread([this, limits] {
    base::Error err = metrics_server_.Serve(
        NewMetricsHandler(*metrics_, registry_, *scheduler_), 1, limits);
    log::Printf("metrics listener stopped: %s\n", err);
  }).detach();
}

base::Error Program::Serve() {
  if (queue_sender_ && !settings_.workerOnly) {
    log::Printf("background runs go to the queue at %s, stream %s\n",
                queue_link_->options().url.Redacted(),
                queue_sender_->keys().runs);
  }
  http::Handler serve =
      NewServerHandler(settings_, registry_, *scheduler_, run_settings_,
                       metrics_.get(), queue_sender_.get());
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  http::ConnectionLimits limits;
  limits.read_header_timeout = settings_.readHeaderTimeout;
  limits.read_timeout = settings_.readTimeout;
  limits.write_timeout = settings_.writeTimeout;
  limits.idle_timeout = settings_.idleTimeout;
  limits.tls_handshake_timeout = settings_.tlsHandshakeTimeout;
  limits.max_request_body = settings_.maxRequestBody;
  ServeMetrics(limits);
  if (settings_.workerOnly) {
    log::Println("running queued runs only: no HTTP listener");
    // A stop (INT, TERM) ends the process from the signal task.
    for (;;) pause();
  }
  if (!settings_.secure) {
    log::Printf("serving hooks on http://%s%s", address_,
                http::makeHumanPattern(settings_.hooksURLPrefix));
    return server_.Serve(serve, threads, limits);
  }
  http::TLSConfig tls;
  // Suites before the version: a bad suite name is reported first.
  tls.cipher_suites = http::getTLSCipherSuites(settings_.tlsCipherSuites);
  tls.min_version = http::getTLSMinVersion(settings_.tlsMinVersion);
  // Without a list of the operator's own, the strongest suites lead.
  if (settings_.tlsCipherSuites.empty()) {
    tls.cipher_suites =
        http::PreferForwardSecrecy(std::move(tls.cipher_suites));
  }
  tls.cert_file = settings_.cert;
  tls.key_file = settings_.key;
  log::Printf("serving hooks on https://%s%s", address_,
              http::makeHumanPattern(settings_.hooksURLPrefix));
  return server_.ServeTLS(serve, threads, tls, limits);
}

void Program::Drain() {
  using Clock = std::chrono::steady_clock;
  if (settings_.shutdownTimeout.count() <= 0) return;
  stopping_.store(true);
  server_.StopAccepting();
  // A stopping worker takes no more entries; those it has are run (or left
  // pending, when they never start) and settled before the end.
  if (queue_worker_) queue_worker_->StopTaking();
  for (const std::shared_ptr<exec::Job>& job : scheduler_->Stop()) {
    job->Abandon();
  }
  // Polls `done` until it holds or `limit` has passed; whether it holds.
  auto wait_for = [](base::Duration limit, auto done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  auto idle = [this] {
    return scheduler_->running() == 0 && exec::RunningCommandCount() == 0 &&
           (!queue_worker_ || queue_worker_->Unsettled() == 0);
  };
  if (!idle()) {
    log::Printf("waiting up to %s for the running commands to finish: %d\n",
                base::FormatDuration(settings_.shutdownTimeout),
                static_cast<uint64_t>(exec::RunningCommandCount()));
  }
  if (!wait_for(settings_.shutdownTimeout, idle)) {
    log::Printf("commands still running: %d; sending TERM to their process "
                "groups\n",
                static_cast<uint64_t>(exec::RunningCommandCount()));
    exec::SignalRunningCommands(SIGTERM);
    if (!wait_for(settings_.killGrace, idle)) {
      log::Printf("commands still running %s after TERM: %d; sending KILL\n",
                  base::FormatDuration(settings_.killGrace),
                  static_cast<uint64_t>(exec::RunningCommandCount()));
      exec::SignalRunningCommands(SIGKILL);
      wait_for(settings_.killGrace, idle);
    }
  }
  // The answers of requests that waited on the runs go out before the end.
  wait_for(settings_.killGrace + std::chrono::seconds(1),
           [] { return http::RequestsInFlight() == 0; });
}

void Program::RunCleanups() {
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
}

}  // namespace kestrum::server
