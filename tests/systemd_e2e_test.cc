// Running under systemd, against the real binary: the listening socket
// passed by socket activation (through the real systemd-socket-activate)
// and the readiness notifications of a Type=notify service (on a real
// AF_UNIX datagram socket standing in for the service manager's).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tls_util.h"

namespace kestrum::e2e {
namespace {

constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";

std::string Fixture(const std::string& name) {
  return std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/" + name;
}

// A descriptor list and the LISTEN_* variables a command would inherit.
std::string CommandHooks() {
  return R"([
  {"id": "fds", "execute-command": ")" + Fixture("list_fds.sh") + R"(",
   "include-command-output-in-response": true},
  {"id": "env", "execute-command": "/bin/sh",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [
     {"source": "string", "name": "-c"},
     {"source": "string", "name": "env | grep '^LISTEN_'; echo end"}]}
])";
}

// Counts the occurrences of `needle` in `haystack`.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// systemd-socket-activate ships with systemd itself.
bool HaveSocketActivate() { return access(kSocketActivate, X_OK) == 0; }

TEST(SystemdE2E, ServesOnThePassedSocket) {
  if (!HaveSocketActivate()) GTEST_SKIP() << "no " << kSocketActivate;
  static Certs* certs = MakeCerts();
  ASSERT_TRUE(certs->ok);
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    TempDir dir;
    std::string hooks = dir.Write("hooks.json", CommandHooks());
    int port = FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // An -ip kestrum could not listen on: start-up would fail if it tried.
    std::vector<std::string> args = {"-verbose", "-hooks", hooks, "-ip",
                                     "192.0.2.1", "-port", "1"};
    if (secure) {
      args.insert(args.end(), {"-secure", "-cert", certs->rsa_cert, "-key",
                               certs->rsa_key});
    }
    Process p(args, ProcessOptions{.cwd = dir.path(),
                                   .extra_env = {},
                                   .launcher = {kSocketActivate, "-l",
                                                address}});
    // systemd-socket-activate starts kestrum on the first connection.
    ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
    std::string fds, env;
    if (secure) {
      TLSClient client(port, ClientOptions{});
      ASSERT_TRUE(client.ok()) << p.Stderr();
      std::optional<HttpResponse> r = client.Get("/hooks/fds");
      ASSERT_TRUE(r) << p.Stderr();
      fds = r->body;
      r = client.Get("/hooks/env");
      ASSERT_TRUE(r);
      env = r->body;
    } else {
      fds = Request(port, "GET", "/hooks/fds").body;
      env = Request(port, "GET", "/hooks/env").body;
    }
    // The command gets neither the listening socket nor the variables
    // that announced it.
    EXPECT_EQ(fds, "0\n1\n2\n") << p.Stderr();
    EXPECT_EQ(env, "end\n");
    std::string scheme = secure ? "https://" : "http://";
    EXPECT_TRUE(p.WaitForOutput("serving hooks on " + scheme + address +
                                "/hooks/{id}\n"));
    EXPECT_EQ(Count(p.Stderr(), "serving on the socket passed by systemd (" +
                                    address +
                                    "); -ip and -port are ignored\n"),
              1u)
        << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(SystemdE2E, AWorkerOnlyProcessClosesThePassedSocket) {
  if (!HaveSocketActivate()) GTEST_SKIP() << "no " << kSocketActivate;
  TempDir dir;
  const std::string hooks = dir.Write("hooks.json", CommandHooks());
  const std::string key = dir.Write("queue-key", std::string(32, 'k'));
  const int port = FreePort();
  // No Redis is needed to start: the worker keeps trying to reach it.
  Process p({"-verbose", "-hooks", hooks, "-queue", "redis://127.0.0.1:1",
             "-queue-key-file", key, "-worker-only"},
            ProcessOptions{.cwd = dir.path(),
                           .extra_env = {},
                           .launcher = {kSocketActivate, "-l",
                                        "127.0.0.1:" + std::to_string(port)}});
  // The first connection starts kestrum, which serves nothing on it.
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
  ASSERT_TRUE(p.WaitForOutput("closed the socket passed by systemd: "
                              "-worker-only serves no HTTP\n"))
      << p.Stderr();
  EXPECT_FALSE(p.WaitForPort(port, std::chrono::milliseconds(300)));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Sends one UDP datagram to 127.0.0.1:port.
void SendDatagram(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

TEST(SystemdE2E, RefusesSocketsItCannotServe) {
  if (!HaveSocketActivate()) GTEST_SKIP() << "no " << kSocketActivate;
  struct {
    const char* name;
    bool datagram;  // one UDP socket instead of two TCP ones
    std::string error;
  } cases[] = {
      {"two sockets", false,
       "error listening on port: systemd passed 2 sockets; kestrum serves "
       "one (a single ListenStream= in the socket unit)\n"},
      {"datagram", true,
       "error listening on port: the socket passed by systemd is not a "
       "listening TCP socket\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string hooks = dir.Write("hooks.json", CommandHooks());
    int port = FreePort();
    std::vector<std::string> launcher = {kSocketActivate};
    if (c.datagram) {
      launcher.insert(launcher.end(),
                      {"-d", "-l", "127.0.0.1:" + std::to_string(port)});
    } else {
      launcher.insert(launcher.end(),
                      {"-l", "127.0.0.1:" + std::to_string(port), "-l",
                       "127.0.0.1:" + std::to_string(FreePort())});
    }
    Process p({"-hooks", hooks}, ProcessOptions{.cwd = dir.path(),
                                                 .extra_env = {},
                                                 .launcher = launcher});
    ASSERT_TRUE(p.WaitForOutput("Listening on 127.0.0.1:" +
                                std::to_string(port)))
        << p.Stderr();
    if (c.datagram) {
      SendDatagram(port);
    } else {
      ASSERT_TRUE(p.WaitForPort(port));
    }
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.error), std::string::npos) << p.Stderr();
  }
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound to a
// path, each message one datagram.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next message, or nullopt after `timeout`.
  std::optional<std::string> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Rewrites a file in place with one write, padding shorter content with
// spaces, so that the watcher sees a single change.
void RewriteInPlace(const std::string& path, std::string content) {
  std::error_code ec;
  auto old_size = std::filesystem::file_size(path, ec);
  if (!ec && content.size() < old_size) {
    content.append(old_size - content.size(), ' ');
  }
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  close(fd);
}

TEST(SystemdE2E, NotifiesTheServiceManager) {
  TempDir dir;
  NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.ok());
  std::string hooks =
      dir.Write("hooks.json", R"([{"id": "a", "response-message": "a"}])");
  int port = FreePort();
  Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), "-verbose",
             "-hotreload", "-hooks", hooks},
            ProcessOptions{.cwd = dir.path(),
                           .extra_env = {"NOTIFY_SOCKET=" + notify.path()},
                           .launcher = {}});

  // Ready means loaded and listening: the hook answers at once.
  EXPECT_EQ(notify.Next(), "READY=1") << p.Stderr();
  EXPECT_EQ(Request(port, "GET", "/hooks/a").status, 200) << p.Stderr();

  // Each reload, by signal or by a change of the file, is framed by
  // RELOADING=1 and READY=1, and is over when READY=1 comes.
  struct {
    const char* name;
    std::function<void()> cause;
    std::string hook;  // served once the reload is over
  } reloads[] = {
      {"USR1",
       [&] {
         RewriteInPlace(hooks, R"([{"id": "b", "response-message": "b"}])");
         // Let the change notification pass before the signal, so that the
         // two reloads cannot interleave.
         std::optional<std::string> m = notify.Next();
         ASSERT_TRUE(m && m->starts_with("RELOADING=1\n"))
             << m.value_or("(none)");
         ASSERT_EQ(notify.Next(), "READY=1");
         p.Signal(SIGUSR1);
       },
       "b"},
      {"HUP", [&] { p.Signal(SIGHUP); }, "b"},
      {"file change",
       [&] {
         RewriteInPlace(hooks, R"([{"id": "c", "response-message": "c"}])");
       },
       "c"},
  };
  for (const auto& r : reloads) {
    SCOPED_TRACE(r.name);
    r.cause();
    std::optional<std::string> begin = notify.Next();
    ASSERT_TRUE(begin) << p.Stderr();
    EXPECT_TRUE(begin->starts_with("RELOADING=1\nMONOTONIC_USEC=")) << *begin;
    EXPECT_EQ(notify.Next(), "READY=1");
    EXPECT_EQ(Request(port, "GET", "/hooks/" + r.hook).status, 200);
  }

  p.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
  // Nothing after STOPPING=1.
  EXPECT_EQ(notify.Next(std::chrono::milliseconds(100)), std::nullopt);
}

// The unit files pass systemd's own checks: no unknown keys, sections or
// values.
TEST(SystemdE2E, UnitFilesVerify) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "no systemd-analyze";
  }
  TempDir dir;
  const std::string src = std::string(KESTRUM_SOURCE_DIR) + "/contrib/systemd/";
  for (const char* name : {"kestrum.service", "kestrum.socket"}) {
    std::ifstream in(src + name);
    ASSERT_TRUE(in) << src + name;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // Point ExecStart at the binary under test, which verify checks for.
    for (size_t at = text.find("/usr/bin/kestrum"); at != std::string::npos;
         at = text.find("/usr/bin/kestrum", at)) {
      text.replace(at, 16, KESTRUM_BINARY);
      at += std::string(KESTRUM_BINARY).size();
    }
    dir.Write(name, text);
  }
  ToolRun verify = RunTool({"/usr/bin/systemd-analyze", "verify", "--man=no",
                            "./kestrum.socket", "./kestrum.service"},
                           dir.path(), true);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
}

}  // namespace
}  // namespace kestrum::e2e
