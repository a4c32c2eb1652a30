// Queue mode through the real binary and a real redis-server: background
// runs become signed stream entries, answered only once Redis stored them.
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "queue/entry.h"
#include "queue/redis_test_fixture.h"
#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// A 40-byte key of one repeated byte. SetUp writes it to a 0600 file, and
// BadQueueSettingsStopTheStart shows that a key shorter than 32 bytes is refused.
const std::string kKey(40, 'q');
// The runs stream that every test reads and writes. Dead letters go to "kestrum:dead", and the
// consumer group is named "kestrum".
constexpr char kStream[] = "kestrum:runs";

// The hex SHA-256 of data. The first test compares it with an entry's hooks_version to show that
// the stamp is the digest of the hooks file exactly as written.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Wall-clock milliseconds since the epoch, on the same scale as Entry::accepted_ms. The old-entry
// test backdates from this value by two hours.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// gtest builds a new fixture object for each test, so each test gets its own redis_ and scratch_.
// SetUp fails the test at once if the Redis server is not running.
class QueueServeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running());
    key_path_ = scratch_.Write("queue-key", kKey + "\n", 0600);
    // marker_ does not exist until some command appends to it, so RanLocally reports whether any
    // note.sh or "fails" run happened at all.
    marker_ = scratch_.path() + "/ran-locally";
    journal_ = scratch_.path() + "/journal";
    times_ = scratch_.path() + "/times";
    // note.sh appends its arguments as one line to marker_ and prints "out". With the arguments
    // "main", "" and "fixed", echo writes "main  fixed": two spaces mark the empty argument, and
    // the worker tests expect exactly that.
    script_ = scratch_.Write(
        "note.sh", "#!/bin/sh\necho \"$@\" >> \"" + marker_ + "\"\necho out\n",
        0755);
  }

  // The script paths are spliced in, so each test writes to its own scratch files. In the sh -c
  // hooks, the argument after the script becomes $0 (the journal) and the label becomes $1. $PPID
  // is the pid of the process that ran the hook. "slow" logs start and end 3 s apart with no
  // time-out. "timed" sleeps 1 s under a 2 s time-out. "single" logs nanosecond start and end
  // times. "latest" coalesces. "fails" exits 3.
  std::string Hooks() const {
    return R"(
- id: deploy
  execute-command: )" + script_ + R"(
  response-message: queued
  success-http-response-code: 202
  pass-arguments-to-command:
    - {source: payload, name: ref}
    - {source: payload, name: missing}
    - {source: string, name: fixed}
  pass-environment-to-command:
    - {source: payload, name: ref, envname: REF}
  pass-file-to-command:
    - {source: payload, name: blob, envname: BLOB, base64decode: true}
- id: once
  execute-command: )" + script_ + R"(
  deduplicate: {source: header, name: X-Delivery}
- id: sync
  execute-command: )" + script_ + R"(
  include-command-output-in-response: true
- id: slow
  execute-command: /bin/sh
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 'echo "start $1 $PPID" >> "$0"; sleep 3; echo "end $1 $PPID" >> "$0"'}
    - {source: string, name: )" + journal_ + R"(}
    - {source: payload, name: label}
- id: timed
  execute-command: /bin/sh
  command-timeout: 2s
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 'echo "start $1 $PPID" >> "$0"; sleep 1; echo "end $1 $PPID" >> "$0"'}
    - {source: string, name: )" + journal_ + R"(}
    - {source: payload, name: label}
- id: single
  execute-command: /bin/sh
  max-concurrent-runs: 1
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 's=$(date +%s%N); sleep 0.3; echo "$s $(date +%s%N) $PPID" >> "$0"'}
    - {source: string, name: )" + times_ + R"(}
- id: latest
  execute-command: /bin/sh
  max-concurrent-runs: 1
  when-busy: coalesce
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 'echo "$1" >> "$0"; sleep 1'}
    - {source: string, name: )" + journal_ + R"(}
    - {source: payload, name: label}
- id: fails
  execute-command: /bin/sh
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 'echo failing >> "$0"; exit 3'}
    - {source: string, name: )" + marker_ + R"(}
)";
  }

  // Starts a serving instance in queue mode with the fixture key. Any extra flags, such as
  // -worker, come after the queue flags.
  std::unique_ptr<Server> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-queue", redis_.url(), "-queue-key-file",
                                     key_path_};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartServer(Hooks(), args, "hooks.yaml");
  }

  // A -worker-only process (no listener), with the fixture's key unless
  // `extra` names others: up once it says so, unless it is expected to fail
  // (`up` false).
  std::unique_ptr<Server> StartWorkerOnly(std::vector<std::string> extra = {},
                                          bool up = true) {
    auto server = std::make_unique<Server>();
    server->hooks_path = server->dir.Write("hooks.yaml", Hooks());
    // A free port is passed to -port even though no listener opens.
    // AWorkerOnlyProcessOpensNoListener relies on this to show that nothing there answers with
    // 200.
    server->port = FreePort();
    std::vector<std::string> args = {"-ip",
                                     "127.0.0.1",
                                     "-port",
                                     std::to_string(server->port),
                                     "-hooks",
                                     server->hooks_path,
                                     "-verbose",
                                     "-queue",
                                     redis_.url(),
                                     "-worker-only"};
    // The fixture's key unless `extra` names keys of its own.
    if (std::find(extra.begin(), extra.end(), "-queue-key-file") ==
        extra.end()) {
      // The flag may be repeated. The key-rotation test passes two key files this way, and then
      // the fixture key is left out.
      extra.insert(extra.end(), {"-queue-key-file", key_path_});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.cwd = server->dir.path();
    server->process = std::make_unique<Process>(args, options);
    // The result is ignored, and callers check Running() instead. When up is false the process is
    // expected to exit before it ever prints this line.
    if (up) server->process->WaitForOutput("no HTTP listener");
    return server;
  }

  std::unique_ptr<queue::RedisConnection> Connect() {
    queue::ConnectOptions options;
    options.url = redis_.parsed_url();
    // A new connection is opened on every call. On failure the test is marked failed and nullptr
    // is returned, and DeadLetters and Stored then return empty.
    auto conn = queue::RedisConnection::Connect(options);
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  // A fresh entry of hook "deploy" (its own token, accepted now).
  static queue::Entry DeployEntry(std::string request_id,
                                  std::vector<std::string> args) {
    queue::Entry e;
    e.hook_id = "deploy";
    e.request_id = std::move(request_id);
    // A fresh run token makes each entry a distinct run. The copy test reuses one entry to make an
    // exact duplicate and gives another a new token so it is not one.
    e.token = queue::NewRunToken();
    e.accepted_ms = NowMs();
    e.args = std::move(args);
    return e;
  }

  // Adds `e` to the runs stream as a sender would, signed with `secret`
  // (the fixture's key by default); its stream ID, or "" on failure.
  std::string Add(const queue::Entry& e, const std::string& secret = kKey) {
    const std::string encoded = queue::EncodeEntry(e);
    // The record fields are "entry" then "mac", in that order. Stored relies on this, reading the
    // fields by position 1 and 3.
    auto added = Connect()->Command(
        {"XADD", kStream, "*", "entry", encoded, "mac",
         queue::EntryKey::FromBytes(secret)->Sign(encoded)});
    EXPECT_TRUE(added.ok());
    // The XADD reply is the new stream ID. The copy test expects this ID inside the "a copy of
    // entry" reason.
    return added.ok() ? added->text() : "";
  }

  // The dead letters' fields, one map each.
  std::vector<std::map<std::string, std::string>> DeadLetters() {
    auto conn = Connect();
    if (!conn) return {};
    auto range = conn->Command({"XRANGE", "kestrum:dead", "-", "+"});
    std::vector<std::map<std::string, std::string>> out;
    for (const queue::Reply& record : range->elements) {
      // Each XRANGE record is [id, [field, value, ...]]. Pairs are read while i + 1 < size, so an
      // unpaired last field is dropped.
      const auto& fields = record.elements[1].elements;
      std::map<std::string, std::string> m;
      for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        m[fields[i].text()] = fields[i + 1].text();
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  // Waits until `done` holds (polling); whether it did within 20 s.
  template <typename F>
  static bool Eventually(F done) {
    // Polls every 25 ms for up to 20 s. If done already holds, it returns true without sleeping.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
  }

  // The lines of `path` that start with `prefix`.
  static std::vector<std::string> Lines(const std::string& path,
                                        const std::string& prefix = "") {
    // A missing file reads as no lines, so tests can poll a journal before any run has created it.
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> MarkerLines() const {
    std::ifstream in(marker_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The stream's entries, opened with the key.
  std::vector<queue::Entry> Stored() {
    auto conn = Connect();
    if (!conn) return {};
    auto range = conn->Command({"XRANGE", kStream, "-", "+"});
    EXPECT_TRUE(range.ok());
    // Only the fixture key is tried, so an entry signed with another key would fail the EXPECT
    // here.
    const queue::EntryKey key = *queue::EntryKey::FromBytes(kKey);
    std::vector<queue::Entry> out;
    for (const queue::Reply& record : range->elements) {
      const auto& fields = record.elements[1].elements;
      // fields[1] is the encoded entry and fields[3] is its MAC, following the field order that
      // Add and the servers write.
      auto opened = key.Open(fields[1].text(), fields[3].text());
      EXPECT_TRUE(opened.ok()) << opened.error().message();
      if (opened.ok()) out.push_back(*opened);
    }
    return out;
  }

  bool RanLocally() const { return std::ifstream(marker_).good(); }

  queue::RedisServer redis_;
  TempDir scratch_;
  std::string key_path_, marker_, script_, journal_, times_;
};

// The instance has no -worker flag, so it only queues. The answer of a background hook arrives
// once its entry is stored, and nothing runs in this process.
TEST_F(QueueServeE2E, BackgroundRunsBecomeSignedEntriesAndRunNothingHere) {
  auto server = Start();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  // The hook marks blob for base64 decoding, so the stored file data is the decoded "hello", not
  // the text sent.
  HttpResponse r = Request(server->port, "POST", "/hooks/deploy",
                           {{"Content-Type", "application/json"}},
                           R"({"ref": "main", "blob": "aGVsbG8="})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "queued");

  std::vector<queue::Entry> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const queue::Entry& e = stored[0];
  EXPECT_EQ(e.hook_id, "deploy");
  EXPECT_FALSE(e.request_id.empty());
  // hooks_version is the SHA-256 of the hooks file's bytes, so a worker can tell which hooks file
  // made the entry.
  EXPECT_EQ(e.hooks_version, Sha256Hex(ReadText(server->hooks_path)));
  EXPECT_EQ(e.attempt, 1);
  EXPECT_GT(e.accepted_ms, 0);
  // Argument zero is the worker's: never sent. A missing value keeps its
  // place as an empty argument.
  EXPECT_EQ(e.args, (std::vector<std::string>{"main", "", "fixed"}));
  EXPECT_EQ(e.env, (std::vector<std::string>{"REF=main"}));
  ASSERT_EQ(e.files.size(), 1u);
  EXPECT_EQ(e.files[0].env_name, "BLOB");
  EXPECT_EQ(e.files[0].data, "hello");
  // The log line may come after the response, hence the 5 s wait.
  EXPECT_TRUE(server->process->WaitForOutput(
      "run of hook deploy queued as entry", std::chrono::seconds(5)));

  // A hook that answers with its output still runs here.
  HttpResponse sync = Request(server->port, "POST", "/hooks/sync");
  // The sync hook ran here: the script printed "out", and because it had no arguments it appended
  // an empty line to marker_. The stream still holds only the deploy entry.
  EXPECT_EQ(sync.status, 200);
  EXPECT_EQ(sync.body, "out\n");
  EXPECT_EQ(ReadText(marker_), "\n");
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(QueueServeE2E, RedisAwayAnswers503AndStoresNothing) {
  auto server = Start();
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  // Redis stops after the server has connected, so the next command runs on a connection Redis
  // dropped.
  redis_.Stop();
  HttpResponse r = Request(server->port, "POST", "/hooks/deploy",
                           {{"Content-Type", "application/json"}},
                           R"({"ref": "main"})");
  EXPECT_EQ(r.status, 503);
  // The 503 carries a Retry-After of 10 seconds, so senders know to try again.
  EXPECT_EQ(r.Header("Retry-After"), "10");
  EXPECT_EQ(r.body, "Queue is unavailable; try again later.");
  // A delivery refused while Redis was away is not remembered either.
  HttpResponse once = Request(server->port, "POST", "/hooks/once",
                              {{"X-Delivery", "d-1"}});
  EXPECT_EQ(once.status, 503);

  // After Redis restarts, an empty stream and no marker show that the refused requests were
  // neither stored nor run locally as a fallback.
  ASSERT_TRUE(redis_.Start());
  EXPECT_TRUE(Stored().empty());
  EXPECT_FALSE(RanLocally());
  // Back: the server reconnects by itself, and the retried delivery runs.
  HttpResponse again = Request(server->port, "POST", "/hooks/once",
                               {{"X-Delivery", "d-1"}});
  // The retried delivery d-1 is accepted as new because the refusal did not record it. "once" has
  // no response-message, so the body is empty.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_TRUE(server->process->WaitForOutput(
      "run of hook once refused: the queue is unavailable",
      std::chrono::seconds(5)));
}

// Both instances use the same Redis, so a delivery id seen by either counts for both. A duplicate
// still gets 200 but with its own body, and only the first of each id is stored, giving 2 entries.
TEST_F(QueueServeE2E, TwoInstancesShareTheDeliveryMemory) {
  auto a = Start();
  auto b = Start();
  ASSERT_TRUE(a->process->Running()) << a->process->Stderr();
  ASSERT_TRUE(b->process->Running()) << b->process->Stderr();
  struct {
    Server* server;
    std::string delivery;
    std::string want_body;
  } cases[] = {
      {a.get(), "d-1", ""},
      {b.get(), "d-1", "Duplicate delivery: already accepted."},
      {a.get(), "d-1", "Duplicate delivery: already accepted."},
      {b.get(), "d-2", ""},
      {a.get(), "d-2", "Duplicate delivery: already accepted."},
  };
  for (const auto& c : cases) {
    HttpResponse r = Request(c.server->port, "POST", "/hooks/once",
                             {{"X-Delivery", c.delivery}});
    EXPECT_EQ(r.status, 200) << c.delivery;
    EXPECT_EQ(r.body, c.want_body) << c.delivery;
  }
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(QueueServeE2E, StatusShowsStreamsWorkersAndDeadLetters) {
  const std::string hooks = scratch_.Write("hooks.json", "[]");
  auto status = [&] {
    // -queue-status reads once and exits. It still needs a hooks file, here an empty list.
    return RunToEnd({"-queue", redis_.url(), "-queue-status", "-hooks", hooks});
  };
  RunResult empty = status();
  EXPECT_EQ(empty.status, 0) << empty.err;
  // The URL is printed in its redacted form, followed by the group name, each stream's size and
  // the workers.
  EXPECT_EQ(empty.out, "queue " + redis_.parsed_url().Redacted() +
                           ", group kestrum\n"
                           "kestrum:runs: 0 entries, 0 taken by workers\n"
                           "  no worker has joined\n"
                           "kestrum:dead: 0 entries\n");

  // Three entries, of which a worker "w1" took two; two dead letters.
  auto conn = Connect();
  for (int i = 0; i < 3; ++i) {
    // The raw entries are never decoded here, because status only counts records.
    ASSERT_TRUE(conn->Command({"XADD", kStream, "*", "entry", "e"}).ok());
  }
  ASSERT_TRUE(
      conn->Command({"XGROUP", "CREATE", kStream, "kestrum", "0"}).ok());
  ASSERT_TRUE(conn->Command({"XREADGROUP", "GROUP", "kestrum", "w1", "COUNT",
                             "2", "STREAMS", kStream, ">"})
                  .ok());
  // Explicit IDs 1-1 and 2-1. The status lists dead letters newest first, and adds "hook <id>:"
  // only to a record that has a hook field.
  ASSERT_TRUE(conn->Command({"XADD", "kestrum:dead", "1-1", "hook", "deploy",
                             "reason", "failed 3 times; last: exit status 1"})
                  .ok());
  // Its bulky fields are not read; control bytes are not printed.
  ASSERT_TRUE(conn->Command({"XADD", "kestrum:dead", "2-1", "reason",
                             "refused: entry fails its \x1b[2Jcheck", "output",
                             std::string(size_t{40} << 20, 'o'), "entry",
                             std::string(size_t{40} << 20, 'e')})
                  .ok());
  RunResult busy = status();
  EXPECT_EQ(busy.status, 0) << busy.err;
  EXPECT_NE(busy.out.find("kestrum:runs: 3 entries, 2 taken by workers\n"
                          "  worker w1: 2 taken, idle "),
            std::string::npos)
      << busy.out;
  EXPECT_NE(busy.out.find(
                "kestrum:dead: 2 entries\n"
                "  2-1 refused: entry fails its ?[2Jcheck\n"
                "  1-1 hook deploy: failed 3 times; last: exit status 1\n"),
            std::string::npos)
      << busy.out;

  redis_.Stop();
  RunResult away = status();
  // With Redis away, the status command exits 1 with an error message and no partial report.
  EXPECT_EQ(away.status, 1);
  EXPECT_NE(away.err.find("error reading the queue status: "),
            std::string::npos)
      << away.err;
}

// Each bad setting ends the start with exit 1, the generic queue prefix and a specific message.
// "hunter2" must never appear in stderr, even when the URL or the password file carries it.
TEST_F(QueueServeE2E, BadQueueSettingsStopTheStart) {
  const std::string short_key = scratch_.Write("short-key", "too short\n");
  const std::string password = scratch_.Write("password", "hunter2-secret\n");
  struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-queue", redis_.url()}, "-queue needs -queue-key-file"},
      {{"-queue", "http://h:1", "-queue-key-file", key_path_},
       "must begin with redis://"},
      {{"-queue", redis_.url(), "-queue-key-file", short_key},
       "at least 32 bytes"},
      {{"-queue", redis_.url(), "-queue-key-file", scratch_.path() + "/none"},
       "/none"},
      {{"-queue", "redis://:hunter2-secret@127.0.0.1:1", "-queue-password-file",
        password, "-queue-key-file", key_path_},
       "a password in both the URL and -queue-password-file"},
      {{"-queue-key-file", key_path_}, "need -queue"},
  };
  const std::string hooks = scratch_.Write("hooks.json", "[]");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-ip", "127.0.0.1", "-port", "0",
                                     "-hooks", hooks};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = RunToEnd(args);
    EXPECT_EQ(run.status, 1) << c.says << ": " << run.err;
    EXPECT_NE(run.err.find("error setting up the queue: "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  }
}

// The worker is a second instance of the same binary with -worker. It takes both entries from the
// stream, runs each once and acknowledges each.
TEST_F(QueueServeE2E, AWorkerRunsEachEntryOnceAndAcknowledgesIt) {
  auto server = Start();
  auto worker = Start({"-worker"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  ASSERT_TRUE(worker->process->Running()) << worker->process->Stderr();
  for (const std::string ref : {"one", "two"}) {
    HttpResponse r = Request(server->port, "POST", "/hooks/deploy",
                             {{"Content-Type", "application/json"}},
                             R"({"ref": ")" + ref + R"(", "blob": "aGk="})");
    ASSERT_EQ(r.status, 202);
  }
  EXPECT_TRUE(Eventually([&] { return MarkerLines().size() >= 2; }));
  // Acknowledged and gone from the stream, once each.
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
  // A pause after the stream empties, so that a stray second run would show up in the exact
  // comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> lines = MarkerLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"one  fixed", "two  fixed"}));
  auto conn = Connect();
  // The first element of the XPENDING summary is the group's count of pending entries. Zero means
  // that every taken entry was acknowledged.
  auto pending = conn->Command({"XPENDING", kStream, "kestrum"});
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->elements[0].integer, 0);
  EXPECT_TRUE(DeadLetters().empty());
  EXPECT_TRUE(worker->process->WaitForOutput("acknowledged"));
}

TEST_F(QueueServeE2E, AKilledWorkersRunIsRunOnceMoreByAnother) {
  // Two serving instances and three workers share the queue.
  std::unique_ptr<Server> servers[] = {Start(), Start()};
  for (auto& s : servers) {
    ASSERT_TRUE(s->process->Running()) << s->process->Stderr();
  }
  std::vector<std::unique_ptr<Server>> workers;
  for (int i = 0; i < 3; ++i) {
    // A claim time of 1 s, shorter than slow's 3 s run, so the "alive" case can show that a busy
    // entry is not claimed.
    workers.push_back(Start({"-worker", "-queue-claim-after", "1s"}));
    ASSERT_TRUE(workers.back()->process->Running())
        << workers.back()->process->Stderr();
  }
  auto post = [&](const std::string& label, Server& server) {
    return Request(server.port, "POST", "/hooks/slow",
                   {{"Content-Type", "application/json"}},
                   R"({"label": ")" + label + R"("})")
        .status;
  };
  // A run longer than the claim time, on a live worker, is not claimed:
  // its worker keeps touching it.
  ASSERT_EQ(post("alive", *servers[0]), 200);
  // The run lasts 3 s, three times the claim time. A single start shows that a live worker keeps
  // its entry from being claimed.
  ASSERT_TRUE(Eventually([&] { return !Lines(journal_, "end alive").empty(); }));
  EXPECT_EQ(Lines(journal_, "start alive").size(), 1u);

  ASSERT_EQ(post("killed", *servers[1]), 200);
  ASSERT_TRUE(
      Eventually([&] { return !Lines(journal_, "start killed").empty(); }));
  const std::string first = Lines(journal_, "start killed")[0];
  // The last field of a journal line is $PPID, the pid of the worker that ran the script. Matching
  // it against each worker's pid finds the one to kill.
  const std::string first_pid = first.substr(first.rfind(' ') + 1);
  Server* victim = nullptr;
  for (auto& w : workers) {
    if (std::to_string(w->process->pid()) == first_pid) victim = w.get();
  }
  ASSERT_NE(victim, nullptr) << first;
  // SIGKILL gives the worker no chance to acknowledge or release the entry, so the entry stays
  // pending on a dead consumer.
  victim->process->Signal(SIGKILL);
  victim->process->Wait();

  // Another worker claims it once idle for a second, runs it to its end and
  // acknowledges it.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& line : Lines(journal_, "end killed")) {
      if (!line.ends_with(" " + first_pid)) return true;
    }
    return false;
  }));
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
  // Exactly once more: no third start, however long one waits.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<std::string> starts = Lines(journal_, "start killed");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(starts[1].ends_with(" " + first_pid)) << starts[1];
  EXPECT_TRUE(DeadLetters().empty());
}

TEST_F(QueueServeE2E, AHooksLimitHoldsAcrossWorkers) {
  auto server = Start();
  std::vector<std::unique_ptr<Server>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(Start({"-worker"}));
    ASSERT_TRUE(workers.back()->process->Running())
        << workers.back()->process->Stderr();
  }
  // One at a time, so that each goes to the worker that waited longest.
  constexpr int kRuns = 6;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(Request(server->port, "POST", "/hooks/single").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Eventually([&] { return Lines(times_).size() == kRuns; }));
  struct Span {
    long long start, end;
    std::string worker;
  };
  std::vector<Span> spans;
  std::set<std::string> ran_on;
  for (const std::string& line : Lines(times_)) {
    std::istringstream in(line);
    Span s;
    in >> s.start >> s.end >> s.worker;
    spans.push_back(s);
    ran_on.insert(s.worker);
  }
  // The runs went to more than one worker, and never overlapped.
  EXPECT_GT(ran_on.size(), 1u);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 1; i < spans.size(); ++i) {
    // Sorted by start, each run must begin no earlier than the previous one ended, even when the
    // two ran on different workers.
    EXPECT_GE(spans[i].start, spans[i - 1].end)
        << "run on " << spans[i].worker << " began before the run on "
        << spans[i - 1].worker << " ended";
  }
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
}

TEST_F(QueueServeE2E, ACoalescingHooksWaitingRunTakesTheNewestEntry) {
  // A single instance both serves and works, so it is one process running with the limit of one.
  auto server = Start({"-worker"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  auto post = [&](const std::string& label) {
    return Request(server->port, "POST", "/hooks/latest",
                   {{"Content-Type", "application/json"}},
                   R"({"label": ")" + label + R"("})")
        .status;
  };
  ASSERT_EQ(post("first"), 200);
  // The journal line is written before the sleep, so a non-empty journal means "first" is already
  // running.
  ASSERT_TRUE(Eventually([&] { return !Lines(journal_).empty(); }));
  // While "first" runs, "b" waits; "c" and "newest" are folded into it.
  for (const std::string label : {"b", "c", "newest"}) {
    ASSERT_EQ(post(label), 200);
  }
  EXPECT_TRUE(Eventually([&] { return Lines(journal_).size() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
  // Waiting 1.5 s, longer than one run of latest, lets a third run show up if it were started.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Lines(journal_), (std::vector<std::string>{"first", "newest"}));
  EXPECT_TRUE(server->process->WaitForOutput("folded into entry"));
}

TEST_F(QueueServeE2E, AWorkerComesBackAfterRedisLosesItsGroup) {
  auto server = Start({"-worker"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  // Posts as a sender does: a 503 is tried again (the server's first
  // command on a connection that Redis dropped fails, and is not retried
  // by the server, since it may have been applied).
  auto run = [&](const std::string& ref) {
    const size_t before = MarkerLines().size();
    int status = 0;
    // Up to three tries, stopping at the first 202, so the one 503 expected on a dropped
    // connection does not fail the test.
    for (int i = 0; i < 3 && status != 202; ++i) {
      status = Request(server->port, "POST", "/hooks/deploy",
                       {{"Content-Type", "application/json"}},
                       R"({"ref": ")" + ref + R"("})")
                   .status;
    }
    EXPECT_EQ(status, 202) << ref;
    return Eventually([&] { return MarkerLines().size() > before; });
  };
  ASSERT_TRUE(run("first"));
  // The stream (and with it the group) deleted while Redis stays up.
  ASSERT_TRUE(Connect()->Command({"DEL", kStream}).ok());
  EXPECT_TRUE(run("after-delete"));
  // Redis restarted without its data.
  redis_.Stop();
  // Restarting Redis loses the stream, the group and the connection all at once.
  ASSERT_TRUE(redis_.Start());
  EXPECT_TRUE(run("after-restart"));
  EXPECT_EQ(MarkerLines().back(), "after-restart  fixed");
}

TEST_F(QueueServeE2E, AStoppingWorkerSettlesItsRunAndTakesNoMore) {
  auto server = Start();
  // A 20 s shutdown timeout, well beyond slow's 3 s, lets the worker finish "a" before exiting.
  auto worker = Start({"-worker", "-shutdown-timeout", "20s"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  ASSERT_TRUE(worker->process->Running()) << worker->process->Stderr();
  auto post = [&](const std::string& label) {
    return Request(server->port, "POST", "/hooks/slow",
                   {{"Content-Type", "application/json"}},
                   R"({"label": ")" + label + R"("})")
        .status;
  };
  ASSERT_EQ(post("a"), 200);
  ASSERT_TRUE(Eventually([&] { return !Lines(journal_, "start a").empty(); }));
  // Reload signals reload; they never end a process whose queue threads
  // started before the signal task.
  for (int sig : {SIGHUP, SIGUSR1}) {
    worker->process->Signal(sig);
    server->process->Signal(sig);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(worker->process->Running());
  ASSERT_TRUE(server->process->Running());
  worker->process->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // "b" is posted 500 ms after SIGTERM, so it reaches the stream while the worker is stopping.
  ASSERT_EQ(post("b"), 200);
  // Exit status 0 within 20 s, one end line for "a" and no start for "b" show that the stopping
  // worker finished its run and took no new one.
  EXPECT_EQ(worker->process->Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(Lines(journal_, "end a").size(), 1u);
  EXPECT_TRUE(Lines(journal_, "start b").empty());
  // "a" was acknowledged before the end; "b" waits, taken by no one.
  std::vector<queue::Entry> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].args.back(), "b");
  // No pending entries: "b" was never read by the group, and "a" was acknowledged.
  auto pending = Connect()->Command({"XPENDING", kStream, "kestrum"});
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->elements[0].integer, 0);
}

TEST_F(QueueServeE2E, FailedRunsAreRetriedThenBuried) {
  // With two attempts allowed, a run that always exits 3 is tried twice, then moved to the dead
  // stream.
  auto server = Start({"-worker", "-queue-max-attempts", "2"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  ASSERT_EQ(Request(server->port, "POST", "/hooks/fails").status, 200);
  ASSERT_TRUE(Eventually([&] { return DeadLetters().size() == 1; }));
  auto dead = DeadLetters()[0];
  EXPECT_EQ(dead["hook"], "fails");
  // The reason counts the attempts and gives the last outcome, here exit status 3.
  EXPECT_EQ(dead["reason"], "failed 2 times; last: exit status 3");
  // Its entry is kept, still signed: it can be looked at and put back.
  auto opened = queue::EntryKey::FromBytes(kKey)->Open(dead["entry"],
                                                       dead["mac"]);
  ASSERT_TRUE(opened.ok());
  // The buried entry is the last attempt, with its attempt count of 2, not the first one queued.
  EXPECT_EQ(opened->attempt, 2);
  EXPECT_EQ(MarkerLines(), (std::vector<std::string>{"failing", "failing"}));
  EXPECT_TRUE(Stored().empty());
}

TEST_F(QueueServeE2E, WorkersBuryWhatTheyMustNotRun) {
  auto worker = Start({"-worker"});
  ASSERT_TRUE(worker->process->Running()) << worker->process->Stderr();
  const queue::EntryKey key = *queue::EntryKey::FromBytes(kKey);
  queue::Entry e = DeployEntry("forged", {"tampered"});
  const std::string encoded = queue::EncodeEntry(e);
  const std::string mac = key.Sign(encoded);
  queue::Entry unknown = e;
  unknown.hook_id = "nope";
  const std::string unknown_encoded = queue::EncodeEntry(unknown);
  // A valid MAC for another entry, a wrong key, no MAC, junk.
  struct {
    std::string entry, mac, reason;
  } cases[] = {
      {encoded, key.Sign(encoded + "x"),
       "refused: entry fails its authentication check"},
      {encoded,
       queue::EntryKey::FromBytes(std::string(40, 'z'))->Sign(encoded),
       "refused: entry fails its authentication check"},
      {encoded, "", "refused: entry fails its authentication check"},
      {"junk", key.Sign("junk"),
       "refused: malformed queue entry: unknown format"},
      {unknown_encoded, key.Sign(unknown_encoded), "unknown hook nope"},
  };
  auto conn = Connect();
  for (const auto& c : cases) {
    ASSERT_TRUE(conn->Command({"XADD", kStream, "*", "entry", c.entry, "mac",
                               c.mac})
                    .ok());
  }
  ASSERT_TRUE(Eventually([&] { return DeadLetters().size() == 5; }));
  auto dead = DeadLetters();
  // Dead letters come back in stream order, so index i matches the i-th record added. Each entry
  // field is kept verbatim, even the junk.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(dead[i]["reason"], cases[i].reason) << i;
    EXPECT_EQ(dead[i]["entry"], cases[i].entry) << i;
  }
  EXPECT_TRUE(Stored().empty());
  EXPECT_FALSE(RanLocally());
}

TEST_F(QueueServeE2E, ACopyOfARunEntryOrAnOldOneIsNotRun) {
  // A maximum age of 1 h, so an entry accepted 2 h ago is too old to run.
  auto worker = StartWorkerOnly({"-queue-max-age", "1h"});
  ASSERT_TRUE(worker->process->Running()) << worker->process->Stderr();
  queue::Entry e = DeployEntry("r", {"original"});
  const std::string first = Add(e);
  ASSERT_TRUE(Eventually([&] { return MarkerLines().size() == 1; }));
  // Someone who can write to Redis adds the signed entry again.
  Add(e);
  queue::Entry old = e;
  old.token = queue::NewRunToken();
  // A fresh token keeps this entry from counting as a copy. It is backdated 2 × 3600 × 1000 =
  // 7,200,000 ms, past the 1 h limit.
  old.accepted_ms = NowMs() - 2 * 3600 * 1000;
  Add(old);
  ASSERT_TRUE(Eventually([&] { return DeadLetters().size() == 2; }));
  auto dead = DeadLetters();
  // The copy's reason names the stream ID of the first entry, the one that already ran.
  EXPECT_EQ(dead[0]["reason"], "refused: a copy of entry " + first);
  EXPECT_EQ(dead[1]["reason"],
            "refused: accepted longer ago than the queue's maximum age");
  // The next attempt of the same run is not a copy.
  queue::Entry retry = e;
  // Same token, but the next attempt number, so it runs and appends a second "original".
  retry.attempt = 2;
  Add(retry);
  ASSERT_TRUE(Eventually([&] { return MarkerLines().size() == 2; }));
  EXPECT_EQ(MarkerLines(), (std::vector<std::string>{"original", "original"}));
  EXPECT_EQ(DeadLetters().size(), 2u);
}

TEST_F(QueueServeE2E, AWorkerOnlyProcessOpensNoListener) {
  // Metrics are served on a separate port, which a worker-only process may open even without the
  // HTTP listener.
  const int metrics_port = FreePort();
  auto worker = StartWorkerOnly(
      {"-metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_TRUE(worker->process->Running()) << worker->process->Stderr();
  EXPECT_NE(worker->process->Stderr().find("no HTTP listener"),
            std::string::npos);
  // Nothing listens on the worker's -port, so no 200 can come back.
  EXPECT_NE(Request(worker->port, "GET", "/hooks/deploy").status, 200);
  auto server = Start();
  ASSERT_EQ(Request(server->port, "POST", "/hooks/deploy",
                    {{"Content-Type", "application/json"}},
                    R"({"ref": "main"})")
                .status,
            202);
  EXPECT_TRUE(Eventually([&] { return MarkerLines().size() == 1; }));
  // The worker's runs are counted where it is scraped.
  EXPECT_TRUE(Eventually([&] {
    std::string body = Request(metrics_port, "GET", "/metrics").body;
    return body.find("kestrum_runs_started_total{hook=\"deploy\"} 1\n") !=
               std::string::npos &&
           body.find("kestrum_runs_finished_total{hook=\"deploy\",outcome="
                     "\"succeeded\"} 1\n") != std::string::npos;
  }));
  // A health path needs the listener.
  auto refused = StartWorkerOnly({"-health-path", "/healthz"}, false);
  // Passing false skips the wait for "no HTTP listener". A health path needs the listener, so this
  // process must exit 1 instead.
  EXPECT_EQ(refused->process->Wait(), 1);
  EXPECT_NE(refused->process->Stderr().find("-health-path needs the HTTP "
                                            "listener"),
            std::string::npos);
}

// Coalescing holds across serving instances because the waiting entry lives in the shared stream,
// not in either process.
TEST_F(QueueServeE2E, ACoalescingHookFoldsAcrossInstances) {
  auto s1 = Start();
  auto s2 = Start();
  ASSERT_TRUE(s1->process->Running()) << s1->process->Stderr();
  ASSERT_TRUE(s2->process->Running()) << s2->process->Stderr();
  auto post = [&](Server& server, const std::string& label) {
    return Request(server.port, "POST", "/hooks/latest",
                   {{"Content-Type", "application/json"}},
                   R"({"label": ")" + label + R"("})")
        .status;
  };
  // No worker yet: each entry takes the place of the one waiting.
  ASSERT_EQ(post(*s1, "x"), 200);
  ASSERT_EQ(post(*s2, "y"), 200);
  ASSERT_EQ(post(*s1, "z"), 200);
  std::vector<queue::Entry> stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_FALSE(stored[0].args.empty());
  EXPECT_EQ(stored[0].args.back(), "z");
  EXPECT_TRUE(s1->process->WaitForOutput("in place of the waiting entry"));

  // Two workers: while "z" runs, the entries that come are taken by either
  // (and wait for the hook's one place) or wait in the stream; only the
  // newest runs.
  auto w1 = StartWorkerOnly();
  auto w2 = StartWorkerOnly();
  // The first journal line is z's, so z is running when the next three arrive.
  ASSERT_TRUE(Eventually([&] { return !Lines(journal_).empty(); }));
  ASSERT_EQ(post(*s2, "b"), 200);
  ASSERT_EQ(post(*s1, "c"), 200);
  ASSERT_EQ(post(*s2, "newest"), 200);
  EXPECT_TRUE(Eventually([&] { return Lines(journal_).size() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Only z and the newest of b, c and newest ran. The folded entries are not dead letters.
  EXPECT_EQ(Lines(journal_), (std::vector<std::string>{"z", "newest"}));
  EXPECT_TRUE(DeadLetters().empty());
}

TEST_F(QueueServeE2E, EntriesTooLargeToReadTogetherAreReadOneByOne) {
  // Sixteen entries of 5 MiB: more than one reply may hold, so the first
  // read fails after Redis has handed them all to the worker.
  ASSERT_TRUE(Connect()
                  ->Command({"XGROUP", "CREATE", kStream, "kestrum", "0",
                             "MKSTREAM"})
                  .ok());
  constexpr int kEntries = 16;
  for (int i = 0; i < kEntries; ++i) {
    queue::Entry e = DeployEntry("big" + std::to_string(i), {std::to_string(i)});
    // 16 × 5 MiB = 80 MiB, more than one reply holds. The worker then falls back to reading the
    // entries one at a time.
    e.files = {{"BLOB", std::string(size_t{5} << 20, 'b')}};
    ASSERT_FALSE(Add(e).empty());
  }
  // The worker starts only after every entry is stored, so its first read meets all of them at
  // once.
  auto worker = StartWorkerOnly();
  ASSERT_TRUE(worker->process->Running()) << worker->process->Stderr();
  EXPECT_TRUE(Eventually([&] { return MarkerLines().size() == kEntries; }))
      << worker->process->Stderr();
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
  EXPECT_TRUE(worker->process->WaitForOutput("one at a time"));
  EXPECT_TRUE(DeadLetters().empty());
}

// timed is claimed after 2 s + 1 s = 3 s idle. slow has no time-out, so it waits 10 minutes, far
// beyond the test.
TEST_F(QueueServeE2E, ALostEntryIsClaimedAfterItsHooksTimeOut) {
  // Without -queue-claim-after an entry is claimed once idle for its hook's
  // command-timeout plus -kill-grace (here 2 s + 1 s), or 10 minutes for a
  // hook without a time-out.
  auto server = Start();
  auto a = StartWorkerOnly({"-kill-grace", "1s"});
  ASSERT_TRUE(a->process->Running()) << a->process->Stderr();
  auto post = [&](const std::string& hook, const std::string& label) {
    return Request(server->port, "POST", "/hooks/" + hook,
                   {{"Content-Type", "application/json"}},
                   R"({"label": ")" + label + R"("})")
        .status;
  };
  ASSERT_EQ(post("timed", "t"), 200);
  ASSERT_EQ(post("slow", "s"), 200);
  ASSERT_TRUE(Eventually([&] {
    return !Lines(journal_, "start t").empty() &&
           !Lines(journal_, "start s").empty();
  }));
  // a is killed while both runs are in progress, leaving both entries pending on a dead consumer.
  a->process->Signal(SIGKILL);
  a->process->Wait();
  auto b = StartWorkerOnly({"-kill-grace", "1s"});
  ASSERT_TRUE(b->process->Running()) << b->process->Stderr();
  // Worker b reclaims t after 3 s and starts it again. The extra 2 s shows that neither t nor s
  // starts once more.
  EXPECT_TRUE(
      Eventually([&] { return Lines(journal_, "start t").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Lines(journal_, "start t").size(), 2u);
  EXPECT_EQ(Lines(journal_, "start s").size(), 1u);
  EXPECT_TRUE(b->process->WaitForOutput("idle for"));
}

TEST_F(QueueServeE2E, KeysRotateWithoutLosingEntries) {
  // A new key, signing, with the old one still accepted: entries signed
  // with either run; entries signed with the new one run on a worker that
  // has only the new key.
  const std::string old_key(40, 'o');
  const std::string new_path = scratch_.Write("new-key", std::string(40, 'n'));
  const std::string old_path = scratch_.Write("old-key", old_key);
  // The new key file comes first and the old one second. The server's own entries therefore pass
  // the worker that holds only the new key.
  auto server = StartServer(Hooks(),
                            {"-queue", redis_.url(), "-queue-key-file",
                             new_path, "-queue-key-file", old_path},
                            "hooks.yaml");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  // Written directly, as an old sender would, signed with the old key. It carries only one
  // argument, so its marker line has no "  fixed".
  ASSERT_FALSE(
      Add(DeployEntry("old", {"signed-with-the-old-key"}), old_key).empty());
  ASSERT_EQ(Request(server->port, "POST", "/hooks/deploy",
                    {{"Content-Type", "application/json"}},
                    R"({"ref": "signed-with-the-new-key"})")
                .status,
            202);
  auto rotating = StartWorkerOnly(
      {"-queue-key-file", new_path, "-queue-key-file", old_path});
  ASSERT_TRUE(rotating->process->Running()) << rotating->process->Stderr();
  ASSERT_TRUE(Eventually([&] { return MarkerLines().size() == 2; }));
  EXPECT_TRUE(DeadLetters().empty());
  // Dropping the rotating worker's Server before the next worker starts ensures that only the
  // new-key worker can take the next entry.
  rotating.reset();
  // The old key retired: what the server signs still runs.
  auto renewed = StartWorkerOnly({"-queue-key-file", new_path});
  ASSERT_EQ(Request(server->port, "POST", "/hooks/deploy",
                    {{"Content-Type", "application/json"}},
                    R"({"ref": "later"})")
                .status,
            202);
  ASSERT_TRUE(Eventually([&] { return MarkerLines().size() == 3; }));
  std::vector<std::string> lines = MarkerLines();
  std::sort(lines.begin(), lines.end());
  // All three runs appear. The entry the server signed after rotation ran on a worker with only
  // the new key, and there are no dead letters.
  EXPECT_EQ(lines, (std::vector<std::string>{"later  fixed",
                                             "signed-with-the-new-key  fixed",
                                             "signed-with-the-old-key"}));
  EXPECT_TRUE(DeadLetters().empty());
}

}  // namespace
}  // namespace kestrum::e2e
