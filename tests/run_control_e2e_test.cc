// Run control through the real binary: time limits, limits per hook and
// for all hooks, the three ways of waiting, kept output, streamed output
// and the graceful stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A file that cannot be opened yields an empty string, which callers read as not yet written
// rather than as an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A trailing newline does not add an empty entry, but a partially written last line still counts,
// so callers compare whole lines.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadWhole(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits until `path` holds `n` lines; false after `timeout`.
bool WaitForLines(const std::string& path, size_t n,
                  milliseconds timeout = milliseconds(15000)) {
  // The whole file is re-read on every 20 ms poll; the check happens before the deadline test, so
  // a file already complete returns true at once.
  auto deadline = steady_clock::now() + timeout;
  while (Lines(path).size() < n) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Whether `pid` names a live process (a zombie counts as gone).
bool Alive(pid_t pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may itself contain ')', so the
  // last ')' is located; the state letter follows two characters later, after the space. A missing
  // stat file means the process is gone.
  std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         stat[paren + 2] != 'Z';
}

// Same polling shape as WaitForLines, with a shorter default of five seconds.
bool WaitGone(pid_t pid, milliseconds timeout = milliseconds(5000)) {
  auto deadline = steady_clock::now() + timeout;
  while (Alive(pid)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// A missing, empty or non-numeric file leaves a value that is not positive, so callers treat
// anything at or below zero as not yet written.
pid_t ReadPid(const std::string& path) {
  std::ifstream in(path);
  long pid = -1;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// A POST to hook `id` with the form value v=`value`, on a thread of its own.
std::future<HttpResponse> PostAsync(int port, const std::string& id,
                                    const std::string& value) {
  // Arguments are captured by value because the thread may outlive the caller's references;
  // launch::async forces a real thread, so requests sent this way are in flight together.
  return std::async(std::launch::async, [=] {
    return Request(port, "POST", "/hooks/" + id,
                   {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "v=" + value);
  });
}

// Blocks until the answer arrives, so consecutive Post calls are strictly ordered.
HttpResponse Post(int port, const std::string& id, const std::string& value) {
  return PostAsync(port, id, value).get();
}

// The script every limit test runs: notes its start and end, with the
// value it was given, in the journal, and holds its slot until released
// (a file named after the value appears) or ten seconds pass.
constexpr char kJournaled[] = R"(#!/bin/sh
echo "start $1" >> "$JOURNAL"
i=0
while [ ! -e "$RELEASE/$1" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done
echo "end $1" >> "$JOURNAL"
echo "ran $1"
)";

// The scratch directory and the server live for the whole suite, and release files are never
// removed, so each test uses trigger values of its own; a reused value would be released at once.
class RunLimitsE2E : public SharedServerTest<RunLimitsE2E> {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir();
    const std::string script =
        scratch_->Write("journaled.sh", kJournaled, 0755);
    // Backgrounds a sleep, recording its pid and the script's own pid in the directory passed as
    // $1, then sleeps far past the 0.5 s limit, so only a kill ends it early.
    const std::string timeout_script = scratch_->Write(
        "outlive.sh",
        "#!/bin/sh\nsleep 30 & echo $! > \"$1/grandchild.pid\"\n"
        "echo $$ > \"$1/leader.pid\"\nsleep 30\n",
        0755);
    // Prints "first", waits up to ten seconds for "go" in the directory passed as $1, prints
    // "second" and exits with status 3, the value the trailer test expects.
    const std::string stream_script = scratch_->Write(
        "stream.sh",
        "#!/bin/sh\necho first\ni=0\n"
        "while [ ! -e \"$1/go\" ] && [ $i -lt 500 ]; do sleep 0.02; "
        "i=$((i+1)); done\necho second\nexit 3\n",
        0755);
    // Each limited hook writes to a journal of its own.
    auto hook = [&](const std::string& id, const std::string& extra) {
      // The form value v becomes the script's $1, which both names its journal lines and the
      // release file it waits for.
      return "- id: " + id + "\n  execute-command: " + script +
             "\n  pass-arguments-to-command: [{source: payload, name: v}]\n"
             "  pass-environment-to-command:\n"
             "    - {source: string, envname: JOURNAL, name: " +
             scratch_->path() + "/" + id + ".journal}\n"
             "    - {source: string, envname: RELEASE, name: " +
             scratch_->path() + "}\n" + extra;
    };
    // In "flood", sh -c receives the journal path as $0, writes 20 000 000 zero bytes and only
    // then appends "done", so the journal line proves the whole output was written; "stream"
    // answers 202 so its status line is distinguishable.
    std::string hooks =
        hook("queue", "  max-concurrent-runs: 1\n") +
        hook("coalesce",
             "  max-concurrent-runs: 1\n  when-busy: coalesce\n") +
        hook("coalesce-sync",
             "  max-concurrent-runs: 1\n  when-busy: coalesce\n"
             "  include-command-output-in-response: true\n") +
        hook("reject", "  max-concurrent-runs: 1\n  when-busy: reject\n") +
        hook("small-queue",
             "  max-concurrent-runs: 1\n  max-queued-runs: 1\n") +
        "- id: timeout\n  execute-command: " + timeout_script +
        "\n  command-timeout: 0.5\n"
        "  include-command-output-in-response: true\n"
        "  pass-arguments-to-command: [{source: string, name: " +
        scratch_->path() + "}]\n" +
        "- id: flood\n  execute-command: /bin/sh\n"
        "  stream-command-output: true\n  max-concurrent-runs: 1\n"
        "  pass-arguments-to-command:\n"
        "    - {source: string, name: -c}\n"
        "    - {source: string, name: 'head -c 20000000 /dev/zero; "
        "echo done >> \"$0\"'}\n"
        "    - {source: string, name: " + scratch_->path() + "/flood.journal}\n" +
        "- id: stream\n  execute-command: " + stream_script +
        "\n  stream-command-output: true\n  success-http-response-code: 202\n"
        "  pass-arguments-to-command: [{source: string, name: " +
        scratch_->path() + "}]\n";
    Share(StartServer(hooks, {"-kill-grace", "300ms"}, "hooks.yaml"));
  }
  // The base teardown runs first, stopping the server before the directory its scripts run from is
  // deleted.
  static void TearDownTestSuite() {
    SharedServerTest::TearDownTestSuite();
    delete scratch_;
  }

  // Must build the same path as the JOURNAL value in SetUpTestSuite's hook entries.
  static std::string Journal(const std::string& id) {
    return scratch_->path() + "/" + id + ".journal";
  }
  // An empty file named after the value ends the wait loop of the run that was given that value.
  static void Release(const std::string& value) {
    scratch_->Write(value, "");
  }

  static inline TempDir* scratch_ = nullptr;
};

TEST_F(RunLimitsE2E, TimeLimitKillsTheCommandAndItsGrandchild) {
  auto start = steady_clock::now();
  HttpResponse r = Post(port(), "timeout", "x");
  // Finishing well under the 30 s sleep shows the run was cut short rather than awaited.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  // A run past its limit is a failed run.
  EXPECT_EQ(r.status, 500);
  // Both pid files are written before the script's long sleep, so they exist once the response has
  // arrived.
  pid_t leader = ReadPid(scratch_->path() + "/leader.pid");
  pid_t grandchild = ReadPid(scratch_->path() + "/grandchild.pid");
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(WaitGone(leader));
  // The grandchild is never waited on by the script, so its death shows the signal reached the
  // whole process group rather than only the direct child.
  EXPECT_TRUE(WaitGone(grandchild));
  std::string err = server_->process->Stderr();
  EXPECT_NE(err.find("command timed out after 500ms; sending TERM to its "
                     "process group"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error occurred: killed after time-out"),
            std::string::npos);
}

TEST_F(RunLimitsE2E, QueueRunsOneAtATimeInOrder) {
  // Each POST returns 200 immediately even though runs block, because queued runs are answered on
  // acceptance.
  for (const char* v : {"q1", "q2", "q3"}) {
    HttpResponse r = Post(port(), "queue", v);
    EXPECT_EQ(r.status, 200) << v;  // accepted at once, run later
  }
  // All three are released up front; with one run allowed at a time the journal must still
  // alternate start and end in trigger order.
  for (const char* v : {"q1", "q2", "q3"}) Release(v);
  ASSERT_TRUE(WaitForLines(Journal("queue"), 6));
  EXPECT_EQ(Lines(Journal("queue")),
            (std::vector<std::string>{"start q1", "end q1", "start q2",
                                      "end q2", "start q3", "end q3"}));
  // "2 waiting" is logged when q3 queues behind the waiting q2 while q1 runs.
  EXPECT_NE(server_->process->Stderr().find("hook queue is busy: run queued "
                                            "(2 waiting)"),
            std::string::npos);
}

TEST_F(RunLimitsE2E, CoalesceRunsTheNewestOfTheWaitingTriggers) {
  EXPECT_EQ(Post(port(), "coalesce", "c1").status, 200);
  // Waiting for c1's start line ensures the later triggers find the hook busy.
  ASSERT_TRUE(WaitForLines(Journal("coalesce"), 1));
  // Three triggers while c1 runs: one waiting run, with the newest values.
  for (const char* v : {"c2", "c3", "c4"}) {
    EXPECT_EQ(Post(port(), "coalesce", v).status, 200) << v;
  }
  // Only c1 and c4 are released, so a run carrying c2 or c3 would block for ten seconds and break
  // the expected journal.
  Release("c1");
  Release("c4");
  ASSERT_TRUE(WaitForLines(Journal("coalesce"), 4));
  // The pause after four lines gives a stray extra run time to write its start line before the
  // final comparison.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Lines(Journal("coalesce")),
            (std::vector<std::string>{"start c1", "end c1", "start c4",
                                      "end c4"}));
  EXPECT_NE(server_->process->Stderr().find(
                "run folded into the waiting run of request"),
            std::string::npos);
}

TEST_F(RunLimitsE2E, SynchronousRequestsFoldedIntoARunGetItsResult) {
  std::future<HttpResponse> first = PostAsync(port(), "coalesce-sync", "s1");
  ASSERT_TRUE(WaitForLines(Journal("coalesce-sync"), 1));
  std::future<HttpResponse> second = PostAsync(port(), "coalesce-sync", "s2");
  // The second must be waiting before the third comes, so that the third
  // is folded into it (the journal cannot show a waiting run).
  std::this_thread::sleep_for(milliseconds(300));
  std::future<HttpResponse> third = PostAsync(port(), "coalesce-sync", "s3");
  // Ensures s3 has been received and folded before any release.
  std::this_thread::sleep_for(milliseconds(300));
  Release("s1");
  // s2 is never released; only a run carrying s3's value can finish.
  Release("s3");
  EXPECT_EQ(first.get().body, "ran s1\n");
  HttpResponse r2 = second.get(), r3 = third.get();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "ran s3\n");
  // Both the waiting and the folded request receive the output of the single run made with the
  // newest value.
  EXPECT_EQ(r3.body, "ran s3\n");
  // Four lines mean exactly two runs, s1 and the folded s3.
  EXPECT_EQ(Lines(Journal("coalesce-sync")).size(), 4u);
}

TEST_F(RunLimitsE2E, RejectAndFullQueueAnswer503) {
  EXPECT_EQ(Post(port(), "reject", "r1").status, 200);
  ASSERT_TRUE(WaitForLines(Journal("reject"), 1));
  // r1 still holds the only slot, so this trigger is refused instead of queued.
  HttpResponse busy = Post(port(), "reject", "r2");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "10");
  EXPECT_EQ(busy.body, "Hook is busy; try again later.");
  // Frees reject's run so its end line appears by the final count.
  Release("r1");

  EXPECT_EQ(Post(port(), "small-queue", "f1").status, 200);
  ASSERT_TRUE(WaitForLines(Journal("small-queue"), 1));
  // One running plus one waiting fits the queue limit of 1; the third overflows it.
  EXPECT_EQ(Post(port(), "small-queue", "f2").status, 200);  // waits
  HttpResponse full = Post(port(), "small-queue", "f3");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.Header("Retry-After"), "10");
  EXPECT_EQ(full.body, "Too many runs are waiting; try again later.");
  Release("f1");
  Release("f2");
  ASSERT_TRUE(WaitForLines(Journal("small-queue"), 4));
  // The pause lets any run of f3 appear before counting: four lines for small-queue and two for
  // reject prove neither refused trigger ran.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Lines(Journal("small-queue")).size(), 4u);
  EXPECT_EQ(Lines(Journal("reject")).size(), 2u);
}

// Reads chunked pieces off `raw` from *offset: the data of each complete
// chunk, "" for the last; false when more must be read.
bool NextChunk(const std::string& raw, size_t* offset, std::string* data) {
  // Example: at "6\r\nfirst\n\r\n" the size line ends at 1, size is 6, 11 bytes are needed, data
  // is "first\n" and offset moves to 11. For the last chunk "0\r\n", offset ends four past the end
  // of the size line, which is why the caller steps back five to reach the "0".
  size_t line_end = raw.find("\r\n", *offset);
  if (line_end == std::string::npos) return false;
  size_t size = std::stoul(raw.substr(*offset, line_end - *offset), nullptr, 16);
  if (raw.size() < line_end + 2 + size + 2) return false;
  *data = raw.substr(line_end + 2, size);
  *offset = line_end + 2 + size + 2;
  return true;
}

TEST_F(RunLimitsE2E, StreamedOutputArrivesWhileTheCommandRuns) {
  // A raw socket is used so the head and each chunk can be observed as they arrive instead of
  // after the whole answer.
  int fd = ConnectLoopback(port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "POST /hooks/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string raw;
  auto read_until = [&](const std::string& text) {
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (raw.find(text) == std::string::npos &&
           steady_clock::now() < deadline) {
      // A 100 ms receive timeout lets a blocked read return so the deadline is rechecked; a
      // timed-out read returns a negative value and simply loops, while 0 means the peer closed.
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) raw.append(buf, static_cast<size_t>(n));
    }
    return raw.find(text) != std::string::npos;
  };
  // The head and the first line come while the command waits for "go".
  ASSERT_TRUE(read_until("first\n")) << raw;
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 202 Accepted\r\n")) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Trailer: Kestrum-Exit-Status\r\n"), std::string::npos);
  // "second" being absent while "first" is present shows output is forwarded while the command
  // still waits.
  EXPECT_EQ(raw.find("second"), std::string::npos);
  scratch_->Write("go", "");
  ASSERT_TRUE(read_until("\r\n0\r\n")) << raw;
  // The exit status arrives as a trailer after the zero-size last chunk because the status line
  // was sent before the command ended.
  ASSERT_TRUE(read_until("Kestrum-Exit-Status: 3\r\n\r\n")) << raw;
  close(fd);
  // The chunked body starts after the blank line ending the head.
  size_t offset = raw.find("\r\n\r\n") + 4;
  std::string body, piece;
  while (NextChunk(raw, &offset, &piece) && !piece.empty()) body += piece;
  EXPECT_EQ(body, "first\nsecond\n");
  EXPECT_EQ(raw.substr(offset - 5), "0\r\nKestrum-Exit-Status: 3\r\n\r\n");
}

// A client that stops reading a streamed answer holds neither the command
// nor the hook's slot: the command writes its 20 MB and ends, and the next
// run of the one-at-a-time hook starts.
TEST_F(RunLimitsE2E, StalledStreamReaderDoesNotHoldTheCommand) {
  const std::string request =
      "POST /hooks/flood HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // This socket is never read, and 20 MB far exceeds what socket buffers can hold, so the command
  // can only finish if the server stops forwarding to it.
  int stalled = ConnectLoopback(port(), 4096);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(write(stalled, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  const std::string journal = scratch_->path() + "/flood.journal";
  // The first journal line is written only after the full 20 MB, so it shows the command ended
  // despite the stalled reader.
  EXPECT_TRUE(WaitForLines(journal, 1, milliseconds(20000)));
  // The slot is free: a second run starts and ends too.
  int second = ConnectLoopback(port(), 4096);
  ASSERT_GE(second, 0);
  ASSERT_EQ(write(second, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(WaitForLines(journal, 2, milliseconds(20000)));
  close(stalled);
  close(second);
}

// Limits for all hooks together, and the cap on kept output.
TEST(RunControlOptionsE2E, GlobalLimitAndKeptOutput) {
  // A separate server with server-wide limits: one run at a time and one waiting across all hooks,
  // with three hooks sharing one journal.
  TempDir scratch;
  const std::string script = scratch.Write("journaled.sh", kJournaled, 0755);
  auto hook = [&](const std::string& id) {
    return "- id: " + id + "\n  execute-command: " + script +
           "\n  pass-arguments-to-command: [{source: payload, name: v}]\n"
           "  pass-environment-to-command:\n"
           "    - {source: string, envname: JOURNAL, name: " +
           scratch.path() + "/journal}\n"
           "    - {source: string, envname: RELEASE, name: " +
           scratch.path() + "}\n";
  };
  std::string hooks = hook("a") + hook("b") + hook("c") +
                      "- id: loud\n  execute-command: /bin/sh\n"
                      "  include-command-output-in-response: true\n"
                      "  pass-arguments-to-command:\n"
                      "    - {source: string, name: -c}\n"
                      "    - {source: string, name: 'head -c 100000 "
                      "/dev/zero | tr \"\\\\0\" x'}\n";
  auto server = StartServer(hooks,
                            {"-max-concurrent-runs", "1", "-max-queued-runs",
                             "1", "-max-command-output", "1000"},
                            "hooks.yaml");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  const int port = server->port;
  const std::string journal = scratch.path() + "/journal";

  EXPECT_EQ(Post(port, "a", "a1").status, 200);
  ASSERT_TRUE(WaitForLines(journal, 1));
  EXPECT_EQ(Post(port, "b", "b1").status, 200);  // waits for a1
  // Refused although "c" itself is idle, because the limits count runs of every hook together.
  HttpResponse full = Post(port, "c", "c1");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.Header("Retry-After"), "10");
  scratch.Write("a1", "");
  scratch.Write("b1", "");
  ASSERT_TRUE(WaitForLines(journal, 4));
  EXPECT_EQ(Lines(journal), (std::vector<std::string>{"start a1", "end a1",
                                                      "start b1", "end b1"}));

  // The slot is free again: the loud command runs and only the first
  // 1000 bytes of its output are kept.
  HttpResponse loud = Request(port, "POST", "/hooks/loud");
  EXPECT_EQ(loud.status, 200);
  EXPECT_EQ(loud.body, std::string(1000, 'x'));
  EXPECT_TRUE(server->process->WaitForOutput(
      "99000 more bytes of command output dropped past the limit of 1000 "
      "bytes"))
      << server->process->Stderr();
}

// INT/TERM with -shutdown-timeout: what runs may finish, what outlives the
// time-out is stopped, what waits is dropped, and everyone is answered.
TEST(GracefulStopE2E, FinishesKillsAndAnswersBeforeExit) {
  // A graceful stop with a 1.5 s window: "quick" needs about one second and fits, while "slow"
  // sleeps 30 s and does not.
  TempDir scratch;
  const std::string pid_file = scratch.path() + "/kestrum.pid";
  std::string hooks =
      "- id: quick\n  execute-command: /bin/sh\n"
      "  include-command-output-in-response: true\n"
      "  pass-arguments-to-command:\n"
      "    - {source: string, name: -c}\n"
      "    - {source: string, name: 'sleep 1; echo done'}\n"
      "- id: slow\n  execute-command: /bin/sh\n"
      "  include-command-output-in-response: true\n"
      "  max-concurrent-runs: 1\n"
      "  pass-arguments-to-command:\n"
      "    - {source: string, name: -c}\n"
      "    - {source: string, name: 'echo $$ > \"$0\"; exec sleep 30'}\n"
      "    - {source: string, name: " +
      scratch.path() + "/slow.pid}\n";
  // exec replaces the shell with sleep under the same pid, so slow.pid names the process that must
  // be killed.
  auto server = StartServer(hooks,
                            {"-shutdown-timeout", "1500ms", "-kill-grace",
                             "500ms", "-pidfile", pid_file},
                            "hooks.yaml");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  const int port = server->port;

  std::future<HttpResponse> slow = PostAsync(port, "slow", "1");
  auto deadline = steady_clock::now() + std::chrono::seconds(10);
  // Waiting for slow.pid ensures the first slow run holds its single slot, so trigger "2" queues
  // instead of running.
  while (ReadPid(scratch.path() + "/slow.pid") <= 0 &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  pid_t slow_pid = ReadPid(scratch.path() + "/slow.pid");
  ASSERT_GT(slow_pid, 0);
  std::future<HttpResponse> waiting = PostAsync(port, "slow", "2");
  std::future<HttpResponse> quick = PostAsync(port, "quick", "3");
  // Both log lines are awaited so the signal arrives with one run queued, one slow run and one
  // quick run in progress.
  ASSERT_TRUE(server->process->WaitForOutput("hook slow is busy: run queued"));
  ASSERT_TRUE(server->process->WaitForOutput("quick hook triggered"));

  server->process->Signal(SIGTERM);
  ASSERT_TRUE(server->process->WaitForOutput("waiting up to 1.5s for"));
  // No new connection is taken while the runs drain.
  int fd = ConnectLoopback(port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);

  HttpResponse w = waiting.get();
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "Server is shutting down; try again later.");
  HttpResponse q = quick.get();
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "done\n");
  HttpResponse s = slow.get();
  // The slow run outlived the window and was killed, which counts as a failed run.
  EXPECT_EQ(s.status, 500);
  // Exit status 0 shows a stop that kills leftover commands still counts as a normal exit.
  EXPECT_EQ(server->process->Wait(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(Alive(slow_pid));
  // The pid file given with -pidfile must be removed before exit.
  EXPECT_NE(access(pid_file.c_str(), F_OK), 0);
  std::string err = server->process->Stderr();
  EXPECT_NE(err.find("queued run of hook slow never started: the server is "
                     "stopping"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("commands still running: 1; sending TERM to their "
                     "process groups"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace kestrum::e2e
