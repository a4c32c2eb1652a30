// Concurrency against the real binary: clients while the hooks file is
// rewritten under -hotreload and reload signals arrive (every answer is a
// well-formed one that some version of the hooks gives, and the server ends
// up serving the last version), and reload signals during start-up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr char kNotSatisfied[] = "Hook rules were not satisfied.";
// Every version of the hooks file is padded to this size and written over
// the previous one in a single write, so that the file never shrinks and no
// reload can find it empty.
constexpr size_t kFileSize = 8192;

std::string PrintArgs() {
  return std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/print_args.sh";
}

// One version of the hooks file. `tag` is "v" and six digits, or "vfinal";
// it shows in the messages, at the same offsets in every version. The hooks
// that come and go are at the end, after the ones that every version keeps.
std::string HooksVersion(const std::string& tag, bool with_flip,
                         bool with_final) {
  const std::string no_file =
      R"({"source": "string", "name": "/dev/null", "envname": "PAYLOAD_FILE"})";
  std::string out = R"([
  {"id": "sync", "execute-command": ")" + PrintArgs() + R"(",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "url", "name": "n"}],
   "pass-environment-to-command": [)" + no_file + R"(]},
  {"id": "background", "execute-command": "/bin/true",
   "response-message": "background )" + tag + R"("},
  {"id": "rule", "execute-command": "/bin/true",
   "response-message": "rule )" + tag + R"(",
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"match": {"type": "value", "value": "secret",
     "parameter": {"source": "header", "name": "X-Token"}}}},
  {"id": "json", "execute-command": ")" + PrintArgs() + R"(",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "payload", "name": "n"}],
   "pass-environment-to-command": [)" + no_file + R"(],
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"and": [
     {"match": {"type": "value", "value": "go",
                "parameter": {"source": "payload", "name": "action"}}},
     {"match": {"type": "regex", "regex": "^t[0-9]+-[0-9]+$",
                "parameter": {"source": "payload", "name": "n"}}}]}})";
  if (with_flip) {
    out += R"(,
  {"id": "flip", "response-message": "flip )" + tag + R"("})";
  }
  if (with_final) {
    out += R"(,
  {"id": "final", "response-message": "final"})";
  }
  out += "\n]";
  out.resize(kFileSize, ' ');
  return out;
}

std::string Tag(int version) {
  char buf[16];
  snprintf(buf, sizeof buf, "v%06d", version);
  return buf;
}

bool ValidTag(const std::string& tag) {
  if (tag == "vfinal") return true;
  if (tag.size() != 7 || tag[0] != 'v') return false;
  return tag.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Overwrites the file in place with one write: same inode, same size.
bool Overwrite(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = pwrite(fd, content.data(), content.size(), 0) ==
            static_cast<ssize_t>(content.size());
  close(fd);
  return ok;
}

enum class Kind {
  kSync,
  kBackground,
  kRuleHolds,
  kRuleFails,
  kJSON,
  kJSONFails,
  kFlip,
  kRoot,
};
constexpr int kKinds = 8;

const char* KindName(Kind k) {
  static const char* const kNames[] = {"sync",       "background", "rule holds",
                                       "rule fails", "json",       "json fails",
                                       "flip",       "root"};
  return kNames[static_cast<int>(k)];
}

// One request and the client-chosen value that its answer must echo.
struct Exchange {
  Kind kind;
  std::string n;
  std::string raw;
};

Exchange MakeExchange(int client, int i, bool close) {
  Exchange e{static_cast<Kind>(i % kKinds),
             "t" + std::to_string(client) + "-" + std::to_string(i), ""};
  std::string method = "GET", target, headers, body;
  switch (e.kind) {
    case Kind::kSync:
      target = "/hooks/sync?n=" + e.n;
      break;
    case Kind::kBackground:
      method = "POST";
      target = "/hooks/background";
      body = "payload " + e.n;
      break;
    case Kind::kRuleHolds:
      target = "/hooks/rule";
      headers = "X-Token: secret\r\n";
      break;
    case Kind::kRuleFails:
      target = "/hooks/rule";
      headers = "X-Token: guess\r\n";
      break;
    case Kind::kJSON:
    case Kind::kJSONFails:
      method = "POST";
      target = "/hooks/json";
      headers = "Content-Type: application/json\r\n";
      body = std::string(R"({"action": ")") +
             (e.kind == Kind::kJSON ? "go" : "stop") + R"(", "n": ")" + e.n +
             R"(", "list": [1, 2.5, {"deep": null}]})";
      break;
    case Kind::kFlip:
      target = "/hooks/flip";
      break;
    case Kind::kRoot:
      target = "/";
      break;
  }
  e.raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty()) {
    e.raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) e.raw += "Connection: close\r\n";
  e.raw += "\r\n" + body;
  return e;
}

// What the clients saw, shared between their threads.
class Tally {
 public:
  // Checks one answer against what its kind allows.
  void Check(const Exchange& e, const HttpResponse& r) {
    std::string fault;
    std::string tag;
    auto tagged = [&](const std::string& prefix) {
      if (r.status != 200 || !r.body.starts_with(prefix)) return false;
      tag = r.body.substr(prefix.size());
      return ValidTag(tag);
    };
    const std::string echoed = "args: [" + e.n + "]\n";
    switch (e.kind) {
      case Kind::kSync:
      case Kind::kJSON:
        if (r.status != 200 || r.body.find(echoed) == std::string::npos) {
          fault = "want 200 echoing " + e.n;
        }
        break;
      case Kind::kBackground:
        if (!tagged("background ")) fault = "want 200 background <version>";
        break;
      case Kind::kRuleHolds:
        if (!tagged("rule ")) fault = "want 200 rule <version>";
        break;
      case Kind::kRuleFails:
      case Kind::kJSONFails:
        if (r.status != 403 || r.body != kNotSatisfied) fault = "want 403";
        break;
      case Kind::kFlip:
        if (!tagged("flip ") &&
            !(r.status == 404 && r.body == "Hook not found.")) {
          fault = "want 200 flip <version> or 404";
        }
        break;
      case Kind::kRoot:
        if (r.status != 200 || r.body != "OK") fault = "want 200 OK";
        break;
    }
    if (r.version != "HTTP/1.1" || r.reason.empty() ||
        !r.HasHeader("Content-Length")) {
      fault += " (malformed answer)";
    }
    std::lock_guard lock(mu_);
    ++answered_[e.kind];
    if (fault.empty() && !tag.empty()) tags_.insert(tag);
    if (!fault.empty()) {
      faults_.push_back(std::string(KindName(e.kind)) + " " + e.n + ": " +
                        fault + "; got " + std::to_string(r.status) + " " +
                        r.body.substr(0, 200));
    }
  }
  void Fail(const std::string& what) {
    std::lock_guard lock(mu_);
    faults_.push_back(what);
  }

  std::vector<std::string> faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }
  std::map<Kind, int> answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::set<std::string> tags() {
    std::lock_guard lock(mu_);
    return tags_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> faults_;  // Guarded by mu_.
  std::map<Kind, int> answered_;     // Guarded by mu_.
  std::set<std::string> tags_;       // Guarded by mu_.
};

// Requests one after another on one keep-alive connection until `stop`,
// and at least one of each kind however slow the server is.
void KeepAliveClient(int port, int client, const std::atomic<bool>& stop,
                     Tally& tally) {
  Client c(port);
  for (int i = 0; i < kKinds || !stop.load(); ++i) {
    Exchange e = MakeExchange(client, i, false);
    if (!c.Send(e.raw)) {
      tally.Fail("client " + std::to_string(client) + ": send failed");
      return;
    }
    std::optional<HttpResponse> r = c.Read(false, seconds(30));
    if (!r) {
      tally.Fail("client " + std::to_string(client) + ": no answer to " +
                 KindName(e.kind) + " " + e.n);
      return;
    }
    tally.Check(e, *r);
  }
}

// Requests each on a connection of its own, as long as KeepAliveClient.
void OneShotClient(int port, int client, const std::atomic<bool>& stop,
                   Tally& tally) {
  for (int i = 0; i < kKinds || !stop.load(); ++i) {
    Exchange e = MakeExchange(client, i, true);
    Client c(port);
    std::optional<HttpResponse> r;
    if (c.Send(e.raw)) r = c.Read(false, seconds(30));
    if (!r) {
      tally.Fail("client " + std::to_string(client) + ": no answer to " +
                 KindName(e.kind) + " " + e.n);
      return;
    }
    tally.Check(e, *r);
  }
}

TEST(ConcurrencyE2E, RequestsDuringReloadsAndSignals) {
  auto server = StartServer(HooksVersion(Tag(0), false, false), {"-hotreload"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  Process& p = *server->process;
  ASSERT_TRUE(p.WaitForOutput("os signal watcher ready\n"));
  ASSERT_TRUE(p.WaitForOutput("serving hooks on "));
  const int port = server->port;
  const std::string& path = server->hooks_path;

  std::atomic<bool> stop_load{false}, stop_changes{false};
  std::atomic<int> rewrites{0}, signals{0};
  Tally tally;
  std::vector<std::thread> clients;
  for (int id = 0; id < 2; ++id) {
    clients.emplace_back(KeepAliveClient, port, id, std::cref(stop_load),
                         std::ref(tally));
  }
  for (int id = 2; id < 4; ++id) {
    clients.emplace_back(OneShotClient, port, id, std::cref(stop_load),
                         std::ref(tally));
  }
  // New versions back to back; "flip" exists in the odd ones only.
  std::thread rewriter([&] {
    for (int v = 1; !stop_changes.load(); ++v) {
      if (!Overwrite(path, HooksVersion(Tag(v), v % 2 == 1, false))) {
        tally.Fail("cannot rewrite " + path);
        return;
      }
      rewrites.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(15));
    }
  });
  std::thread signaller([&] {
    for (int i = 0; !stop_changes.load(); ++i) {
      p.Signal(i % 2 ? SIGHUP : SIGUSR1);
      signals.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(40));
    }
  });

  std::this_thread::sleep_for(seconds(3));
  stop_changes = true;
  rewriter.join();
  signaller.join();
  stop_load = true;
  for (std::thread& t : clients) t.join();

  for (const std::string& fault : tally.faults()) ADD_FAILURE() << fault;
  std::map<Kind, int> answered = tally.answered();
  for (int k = 0; k < kKinds; ++k) {
    EXPECT_GT(answered[static_cast<Kind>(k)], 0)
        << KindName(static_cast<Kind>(k)) << " never answered";
  }
  // The clients saw the hooks change under them.
  EXPECT_GE(tally.tags().size(), 2u);
  EXPECT_GT(rewrites.load(), 10);
  EXPECT_GT(signals.load(), 10);
  EXPECT_TRUE(p.WaitForOutput("caught USR1 signal\n"));
  EXPECT_TRUE(p.WaitForOutput("caught HUP signal\n"));
  EXPECT_TRUE(p.WaitForOutput("hooks file " + path + " modified\n"));

  // A reload a signal started before the last version was written could
  // still be under way; let it end so that only the watcher acts on it.
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(Overwrite(path, HooksVersion("vfinal", false, true)));
  bool final_served = false;
  for (auto deadline = steady_clock::now() + seconds(15);
       !final_served && steady_clock::now() < deadline;) {
    final_served = Request(port, "GET", "/hooks/final").body == "final" &&
                   Request(port, "GET", "/hooks/background").body ==
                       "background vfinal" &&
                   Request(port, "GET", "/hooks/flip").status == 404;
    if (!final_served) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(final_served);
  EXPECT_TRUE(p.Running());
  std::string err = p.Stderr();
  EXPECT_EQ(err.find("panic"), std::string::npos) << err;
}

TEST(ConcurrencyE2E, ReloadSignalsDuringStartUp) {
  // A reload that a signal starts while start-up is still loading the same
  // file must not make start-up take the file's own hooks for duplicates.
  // The signals start with the "starting" line (USR1 is ignored from then
  // on until the signal task takes over) and go on until serving starts.
  // The window is short, hence several starts.
  TempDir dir;
  std::string hooks = dir.Write("hooks.json", R"([{"id": "a",
    "response-message": "up"}])");
  for (int start = 0; start < 25; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    int port = FreePort();
    Process p({"-ip", "127.0.0.1", "-port", std::to_string(port), "-verbose",
               "-hooks", hooks});
    auto deadline = steady_clock::now() + seconds(10);
    while (p.Running() && steady_clock::now() < deadline &&
           p.Stderr().find(" starting\n") == std::string::npos) {
    }
    while (p.Running() && steady_clock::now() < deadline &&
           p.Stderr().find("serving hooks on ") == std::string::npos) {
      p.Signal(SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_TRUE(p.Running()) << p.Stderr();
    HttpResponse r = Request(port, "GET", "/hooks/a");
    EXPECT_EQ(r.status, 200) << p.Stderr();
    EXPECT_EQ(r.body, "up");
  }
}

}  // namespace
}  // namespace kestrum::e2e
