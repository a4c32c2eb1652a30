// The start-up sequence: from the command line to serving.
#include "server/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "hook/registry.h"
#include "middleware/dumper.h"
#include "middleware/logger.h"
#include "middleware/recovery.h"
#include "middleware/request_id.h"
#include "pidfile/pidfile.h"
#include "server/droppriv.h"
#include "server/hook_handler.h"
#include "http/server.h"
#include "server/options.h"
#include "server/reload.h"
#include "http/router.h"
#include "server/signals.h"
#include "http/tls_settings.h"
#include "server/watcher.h"

namespace kestrum::server {

namespace log = base::log;

namespace {

base::Error WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(std::string("write /dev/stdout: ") +
                              std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// Step 16: loads every hooks file into the registry, in order.
void LoadHooksFiles(const Settings& settings, hook::Registry& registry) {
  std::set<std::string> loaded;
  for (const std::string& path : registry.Files()) {
    log::Printf("attempting to load hooks from %s\n", path);
    auto hooks = std::make_shared<hook::Hooks>();
    base::Error err = hooks->LoadFromFile(path, settings.asTemplate);
    if (!err.ok()) {
      log::Printf("couldn't load hooks from file! %+v\n", err);
      continue;
    }
    log::Printf("found %d hook(s) in file\n", hooks->size());
    // The duplicate check and the installation are one step for any
    // reload that runs meanwhile.
    hook::Registry::Locked locked = registry.Lock();
    // An entry for a path not loaded here yet was installed by a reload
    // signal that came first; its IDs are this file's own.
    hook::Registry::HooksPtr reloaded;
    if (!loaded.contains(path)) reloaded = locked.Get(path);
    loaded.insert(path);
    for (const hook::Hook& h : hooks->list()) {
      bool known_here = reloaded && reloaded->Match(h.ID) != nullptr;
      if (!known_here && locked.matchLoadedHook(h.ID)) {
        log::Fatalf(
            "error: hook with the id %s has already been loaded!\nplease "
            "check your hooks file for duplicate hooks ids!\n",
            h.ID);
      }
      log::Printf("\tloaded: %s\n", h.ID);
    }
    locked.Install(path, std::move(hooks));
  }
  // Step 17: files that failed to load are neither watched nor reloaded.
  hook::Registry::Locked locked = registry.Lock();
  std::vector<std::string> kept;
  for (const std::string& path : locked.files()) {
    if (locked.Has(path)) kept.push_back(path);
  }
  locked.files() = std::move(kept);
}

http::Handler Chain(const std::vector<http::Middleware>& middlewares,
                       http::Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  return handler;
}

}  // namespace

http::Handler NewServerHandler(const Settings& settings,
                                  hook::Registry& registry) {
  std::vector<http::Middleware> middlewares = {
      middleware::RequestID({middleware::UseXRequestIDHeaderOption(
                                 settings.useXRequestID),
                             middleware::XRequestIDLimitOption(
                                 settings.xRequestIDLimit)}),
      middleware::NewLogger(),
      middleware::Recoverer(),
  };
  // Innermost, writing to the log's destination as it is now.
  if (settings.debug) {
    middlewares.push_back(middleware::Dumper(base::log::Output()));
  }
  http::Handler root = [](http::ResponseWriter& w,
                             http::HttpRequest&) -> boost::asio::awaitable<void> {
    w.Write("OK");
    co_return;
  };
  auto hook_handler = std::make_shared<HookHandler>(settings, registry);
  auto router = std::make_shared<http::Router>(
      settings.hooksURLPrefix, Chain(middlewares, root),
      Chain(middlewares, [hook_handler](http::ResponseWriter& w,
                                        http::HttpRequest& r) {
        return (*hook_handler)(w, r);
      }));
  return [router](http::ResponseWriter& w, http::HttpRequest& r) {
    return router->Serve(w, r);
  };
}

int Run(int argc, char** argv) {
  // Writes to a closed connection or pipe report an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  InitialSignalDispositions();

  // Settings live for the whole process: handlers and background runs read
  // them until it ends.
  static Settings settings;
  ParseResult parsed = ParseCommandLine(argc, argv, &settings);
  if (parsed.outcome != ParseOutcome::kOk) {
    base::Sink::Stderr()->Write(parsed.output);
    return 2;
  }

  if (settings.justDisplayVersion) {
    base::Sink::Stdout()->Write(std::string("kestrum version ") + kVersion + "\n");
    return 0;
  }

  if (settings.justListCiphers) {
    uint16_t min_version = http::getTLSMinVersion(settings.tlsMinVersion);
    base::Error err = http::writeTLSSupportedCipherStrings(
        [](std::string_view line) { return WriteAllFd(1, line); },
        min_version);
    if (!err.ok()) {
      (void)WriteAllFd(1, err.message() + "\n");
      return 1;
    }
    return 0;
  }

  if ((settings.setUID != 0) != (settings.setGID != 0)) {
    base::Sink::Stdout()->Write(
        "error: setuid and setgid options must be used together\n");
    return 1;
  }

  if (settings.debug || !settings.logPath.empty()) settings.verbose = true;
  if (settings.hooksFiles.paths.empty()) {
    settings.hooksFiles.paths.push_back("hooks.json");
  }

  std::vector<std::string> errors;
  std::string address = base::Format("%s:%d", settings.ip, settings.port);
  http::HttpServer server;
  if (base::Error err = server.Listen(address); !err.ok()) {
    errors.push_back(base::Format("error listening on port: %s", err));
  }

  if (settings.setUID != 0) {
    if (base::Error err = dropPrivileges(settings.setUID, settings.setGID);
        !err.ok()) {
      errors.push_back(base::Format("error dropping privileges: %s", err));
    }
  }

  if (!settings.logPath.empty()) {
    int fd = open(settings.logPath.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      errors.push_back(base::Format("error opening log file %q: %v",
                                    settings.logPath,
                                    base::Error::New(
                                        "open " + settings.logPath + ": " +
                                        std::strerror(errno))));
    } else {
      log::SetOutput(std::make_shared<base::Sink>(fd, true));
    }
  }

  log::SetPrefix("[kestrum] ");

  if (!errors.empty()) {
    for (const std::string& message : errors) log::Println(message);
    return 1;
  }

  if (!settings.verbose) log::SetOutput(nullptr);

  // Clean-ups that run when serving ends, in reverse order of registration.
  std::vector<std::function<void()>> cleanups;
  auto run_cleanups = [&cleanups] {
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  };

  // The PID file lives for the process; the signal task removes it too.
  static std::optional<pidfile::PIDFile> pid_file;
  if (!settings.pidPath.empty()) {
    base::Result<pidfile::PIDFile> created = pidfile::New(settings.pidPath);
    if (!created.ok()) log::Fatalf("Error creating pidfile: %v", created.error());
    pid_file = *created;
    cleanups.push_back([] {
      if (base::Error err = pid_file->Remove(); !err.ok()) log::Print(err);
    });
  }

  log::Println(std::string("version ") + kVersion + " starting");

  static hook::Registry registry;
  static Reloader reloader(settings, registry);
  // Before the signal task starts, so that no reload sees an empty list.
  registry.Lock().files() = settings.hooksFiles.paths;
  setupSignals([] { reloader.reloadAllHooks(); },
               [] {
                 if (pid_file) {
                   if (base::Error err = pid_file->Remove(); !err.ok()) {
                     log::Print(err);
                   }
                 }
               });
  LoadHooksFiles(settings, registry);

  if (!settings.verbose && !settings.noPanic &&
      registry.lenLoadedHooks() == 0) {
    log::SetOutput(base::Sink::Stdout());
    // The program's own message, line breaks meant.
    log::Fatalln(log::Raw(
        "couldn't load any hooks from file!\naborting kestrum execution since "
        "the -verbose flag is set to false.\nIf, for some reason, you want "
        "kestrum to start without the hooks, either use -verbose flag, or "
        "-nopanic"));
  }

  std::unique_ptr<FileWatcher> watcher;
  if (settings.hotReload) {
    base::Result<std::unique_ptr<FileWatcher>> created = FileWatcher::Create();
    if (!created.ok()) {
      log::Fatal(log::Raw("error creating file watcher instance\n"),
                 created.error());
    }
    watcher = std::move(*created);
    cleanups.push_back([&watcher] { watcher->Close(); });
    for (const std::string& path : registry.Files()) {
      log::Printf("setting up file watcher for %s\n", path);
      if (base::Error err = watcher->Add(path); !err.ok()) {
        log::Print(log::Raw("error adding hooks file to the watcher\n"), err);
        run_cleanups();
        return 0;
      }
    }
    std::thread([w = watcher.get()] { watchForFileChange(*w, reloader); })
        .detach();
  }

  std::string methods;
  for (char c : settings.httpMethods) {
    if (c != ' ') methods += c;
  }
  settings.httpMethods = base::ToUpperASCII(methods);

  http::Handler serve = NewServerHandler(settings, registry);

  int threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  http::ConnectionLimits limits;
  limits.read_header_timeout = settings.readHeaderTimeout;
  limits.read_timeout = settings.readTimeout;
  limits.write_timeout = settings.writeTimeout;
  limits.idle_timeout = settings.idleTimeout;
  limits.tls_handshake_timeout = settings.tlsHandshakeTimeout;
  limits.max_request_body = settings.maxRequestBody;
  base::Error served;
  if (settings.secure) {
    http::TLSConfig tls;
    // Suites before the version: a bad suite name is reported first.
    tls.cipher_suites = http::getTLSCipherSuites(settings.tlsCipherSuites);
    tls.min_version = http::getTLSMinVersion(settings.tlsMinVersion);
    // Without a list of the operator's own, the strongest suites lead.
    if (settings.tlsCipherSuites.empty()) {
      tls.cipher_suites = http::PreferForwardSecrecy(std::move(tls.cipher_suites));
    }
    tls.cert_file = settings.cert;
    tls.key_file = settings.key;
    log::Printf("serving hooks on https://%s%s", address,
                http::makeHumanPattern(settings.hooksURLPrefix));
    served = server.ServeTLS(serve, threads, tls, limits);
  } else {
    log::Printf("serving hooks on http://%s%s", address,
                http::makeHumanPattern(settings.hooksURLPrefix));
    served = server.Serve(serve, threads, limits);
  }
  log::Print(served);
  run_cleanups();
  return 0;
}

}  // namespace kestrum::server
