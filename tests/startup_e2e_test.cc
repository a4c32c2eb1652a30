// Start-up: exit statuses and messages of the real binary.
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// One hook that answers "done". It is used both as a hooks file that loads and as the first of two
// files that share the id "one".
constexpr char kOneHook[] = R"([{"id": "one", "response-message": "done"}])";

// The whole fatal message printed when no hooks load and neither -verbose nor -nopanic is set.
// NoHooksEndsWithoutVerbose matches it as the tail of standard output, after the log's prefix and
// stamp.
constexpr char kNoHooksFatal[] =
    "couldn't load any hooks from file!\naborting kestrum execution since the "
    "-verbose flag is set to false.\nIf, for some reason, you want kestrum to "
    "start without the hooks, either use -verbose flag, or -nopanic\n";

// Each case runs the binary to exit, then checks its status, its exact standard output when one is
// given, and a piece of standard error. With -version, the extra -port argument does not stop the
// version line or change status 0.
TEST(StartupE2E, EarlyAnswers) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // exact standard output, when set
    std::string err_part;  // a part of standard error
  } cases[] = {
      {{"-version", "-port", "1"}, 0, "kestrum version 2.8.0\n", ""},
      {{"-setuid", "1000"}, 1,
       "error: setuid and setgid options must be used together\n", ""},
      {{"-setgid", "1000"}, 1,
       "error: setuid and setgid options must be used together\n", ""},
      // Names are looked up at start-up, the group first; nothing changes
      // when one is unknown.
      {{"-port", "0", "-setuid", "kestrum-no-such-user", "-setgid",
        "kestrum-no-such-group"},
       1, "",
       "error dropping privileges: -setgid: unknown group "
       "\"kestrum-no-such-group\"\n"},
      {{"-port", "0", "-setuid", "kestrum-no-such-user", "-setgid", "root"},
       1, "",
       "error dropping privileges: -setuid: unknown user "
       "\"kestrum-no-such-user\"\n"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of "},
      {{"-h"}, 2, "", "Usage of "},
      {{"-port", "x"}, 2, "",
       "invalid value \"x\" for flag -port: parse error\n"},
      {{"-list-cipher-suites", "-tls-min-version", "1.4"}, 1, "",
       "error: unknown minimum TLS version: 1.4\n"},
  };
  for (const Case& c : cases) {
    // RunResult carries the exit status and both output streams as r.status, r.out and r.err.
    RunResult r = RunToEnd(c.args);
    std::string joined;
    // The cases have no names, so each failure is labelled with its arguments joined by spaces;
    // {"-port", "x"} prints "-port x ".
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << joined;
    }
    // An empty err_part always matches, since find of an empty string returns 0. The -version and
    // lone -setuid/-setgid rows therefore check only status and output.
    EXPECT_NE(r.err.find(c.err_part), std::string::npos)
        << joined << "\n" << r.err;
  }
}

TEST(StartupE2E, ListCipherSuites) {
  RunResult all = RunToEnd({"-list-cipher-suites"});
  EXPECT_EQ(all.status, 0);
  // Each suite sits on its own line, so counting newlines counts suites: nineteen with no minimum
  // version, starting and ending with the two names checked below.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 19);
  EXPECT_TRUE(all.out.starts_with("TLS_RSA_WITH_3DES_EDE_CBC_SHA\n"));
  EXPECT_TRUE(all.out.ends_with("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"));

  // With -tls-min-version 1.3 the list is exactly these three suites, in this order.
  RunResult v13 = RunToEnd({"-list-cipher-suites", "-tls-min-version", "1.3"});
  EXPECT_EQ(v13.status, 0);
  EXPECT_EQ(v13.out,
            "TLS_AES_128_GCM_SHA256\nTLS_AES_256_GCM_SHA384\n"
            "TLS_CHACHA20_POLY1305_SHA256\n");
}

// No -hooks is given and no flag softens the failure, so the run ends with status 1 instead of
// serving.
TEST(StartupE2E, NoHooksEndsWithoutVerbose) {
  int port = FreePort();
  RunResult r = RunToEnd({"-ip", "127.0.0.1", "-port", std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  // The fatal entry goes to standard output with the log's prefix and stamp.
  EXPECT_TRUE(r.out.starts_with("[kestrum] ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(kNoHooksFatal)) << r.out;
}

TEST(StartupE2E, NoHooksKeepsRunningWithVerboseOrNoPanic) {
  for (const char* flag : {"-verbose", "-nopanic"}) {
    int port = FreePort();
    Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), flag});
    ASSERT_TRUE(p.WaitForPort(port)) << flag << p.Stderr() << p.Stdout();
    HttpResponse r = Request(port, "POST", "/hooks/x");
    EXPECT_EQ(r.status, 404) << flag;
    EXPECT_EQ(r.body, "Hook not found.") << flag;
    if (std::string(flag) == "-nopanic") {
      EXPECT_EQ(p.Stderr(), "");
    } else {
      EXPECT_NE(p.Stderr().find("couldn't load hooks from file! open hooks.json"),
                std::string::npos)
          << p.Stderr();
    }
  }
}

TEST(StartupE2E, QueuedErrorsAreAllWritten) {
  // Hold a port so that listening fails, and name a log file that cannot be
  // opened: both messages, in order, on standard error.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Binding loopback port 0 lets the kernel choose a free port, which getsockname then reads.
  // listen keeps the port held, so the binary's own listen on the same address fails.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  // The log file's directory does not exist, so opening it fails as well. The test needs both
  // errors queued and then written.
  RunResult r = RunToEnd({"-ip", "127.0.0.1", "-port", std::to_string(port),
                          "-logfile", "/nonexistent-dir/x.log"});
  // The holder is closed only after the binary has exited, so the port stays taken for its whole
  // run.
  close(holder);
  EXPECT_EQ(r.status, 1);
  size_t listen_at = r.err.find("error listening on port: ");
  size_t log_at = r.err.find(
      "error opening log file \"/nonexistent-dir/x.log\": open "
      "/nonexistent-dir/x.log: ");
  EXPECT_NE(listen_at, std::string::npos) << r.err;
  EXPECT_NE(log_at, std::string::npos) << r.err;
  // The listening error must come before the log-file error.
  EXPECT_LT(listen_at, log_at);
  EXPECT_TRUE(r.err.starts_with("[kestrum] ")) << r.err;
}

TEST(StartupE2E, BadListenAddresses) {
  // "::1" is an IPv6 address and "not a host" is no address at all; the expected text shows that
  // each fails at listening with status 1.
  for (const char* ip : {"::1", "not a host"}) {
    RunResult r = RunToEnd({"-ip", ip, "-port", std::to_string(FreePort())});
    EXPECT_EQ(r.status, 1) << ip;
    EXPECT_NE(r.err.find("error listening on port: "), std::string::npos)
        << ip << r.err;
  }
}

TEST(StartupE2E, LogFileImpliesVerbose) {
  TempDir dir;
  std::string hooks = dir.Write("hooks.json", kOneHook);
  std::string log = dir.path() + "/kestrum.log";
  int port = FreePort();
  Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), "-hooks",
             hooks, "-logfile", log});
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
  // The third argument names the file to search, so the start-up line is looked for in the log
  // file. Standard error stays empty because -logfile implies -verbose and sends the log to that
  // file.
  EXPECT_TRUE(p.WaitForOutput("serving hooks on http://127.0.0.1:" +
                                  std::to_string(port) + "/hooks/{id}",
                              std::chrono::seconds(5), log));
  EXPECT_EQ(p.Stderr(), "");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. The log file
  // must then have mode 0666 without the mask's bits, e.g. 0644 under a mask of 022.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(StartupE2E, DuplicateIDsAcrossFilesAreFatal) {
  TempDir dir;
  std::string a = dir.Write("a.json", kOneHook);
  // b.yaml repeats the id "one" in YAML, so the duplicate is caught across formats. The second
  // case passes a.json twice.
  std::string b = dir.Write("b.yaml", "- id: one\n");
  struct Case {
    std::vector<std::string> files;
  } cases[] = {{{a, b}}, {{a, a}}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-ip", "127.0.0.1", "-port",
                                     std::to_string(FreePort()), "-verbose"};
    for (const auto& f : c.files) {
      args.push_back("-hooks");
      args.push_back(f);
    }
    RunResult r = RunToEnd(args);
    // The second file labels the case: b.yaml or a repeated a.json.
    EXPECT_EQ(r.status, 1) << c.files[1];
    EXPECT_NE(r.err.find("error: hook with the id one has already been "
                         "loaded!\nplease check your hooks file for duplicate "
                         "hooks ids!\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(StartupE2E, FailedFileIsSkippedAndLogged) {
  TempDir dir;
  // A lone JSON object, unlike kOneHook's array, fails to unmarshal. That file is skipped with a
  // log line, and the good file after it still loads, so hook "one" answers "done".
  std::string bad = dir.Write("bad.json", R"({"id": "x"})");
  std::string good = dir.Write("good.json", kOneHook);
  int port = FreePort();
  Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), "-verbose",
             "-hooks", bad, "-hooks", good});
  ASSERT_TRUE(p.WaitForPort(port)) << p.Stderr();
  EXPECT_EQ(Request(port, "GET", "/hooks/one").body, "done");
  std::string err = p.Stderr();
  EXPECT_NE(err.find("attempting to load hooks from " + bad + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("couldn't load hooks from file! error unmarshaling JSON: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("found 1 hook(s) in file\n"), std::string::npos);
  EXPECT_NE(err.find("\tloaded: one\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::e2e
