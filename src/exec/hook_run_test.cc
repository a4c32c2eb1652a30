// Tests of hook runs under the scheduler: what the requests waiting on a
// run get (its result, its output as it comes, or word that it never
// started), folding, and a waiter that leaves.
#include "exec/hook_run.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/command_test_fixture.h"

namespace kestrum::exec {
namespace {

// What one waiter saw: the pieces it was streamed and the outcome.
struct Seen {
  std::vector<std::string> pieces;
  std::optional<RunOutcome> outcome;
};

asio::awaitable<void> Wait(std::shared_ptr<RunWaiter> waiter, Seen& seen) {
  for (;;) {
    std::optional<std::string> piece = co_await waiter->Next();
    if (!piece) break;
    seen.pieces.push_back(std::move(*piece));
  }
  seen.outcome = waiter->outcome();
}

class HookRunTest : public ::testing::Test {
 protected:
  bool Logged(const std::string& text) const {
    return log_.Text().find(text) != std::string::npos;
  }
  // A run of `h` for a request with ID `rid`, waited on by `waiter`.
  std::shared_ptr<HookRun> Make(const hook::Hook& h, const std::string& rid,
                                std::shared_ptr<RunWaiter> waiter) {
    auto request = std::make_shared<request::Request>();
    request->ID = rid;
    return std::make_shared<HookRun>(std::make_shared<const hook::Hook>(h),
                                     request, std::move(waiter),
                                     io_.get_executor(), scheduler_, settings_);
  }
  std::shared_ptr<RunWaiter> Waiter(bool streams) {
    return std::make_shared<RunWaiter>(io_.get_executor(), streams);
  }
  void Watch(std::shared_ptr<RunWaiter> waiter, Seen& seen) {
    asio::co_spawn(io_, Wait(std::move(waiter), seen), asio::detached);
  }

  LogCapture log_;
  asio::io_context io_;
  Scheduler scheduler_{0, 100};
  RunSettings settings_;
};

TEST_F(HookRunTest, WaitersGetTheResultOrTheOutputAsItComes) {
  hook::Hook h = ShellHook("echo one; sleep 0.2; echo two; exit 4");
  auto plain = Waiter(false);
  auto streaming = Waiter(true);
  Seen plain_seen, streaming_seen;
  Watch(plain, plain_seen);
  Watch(streaming, streaming_seen);
  // The scheduler is the only owner of a started run: the run must keep
  // itself alive.
  EXPECT_EQ(scheduler_.Submit(h.ID, Make(h, "r1", plain), LimitsOf(h)).how,
            Admission::kStarted);
  EXPECT_EQ(scheduler_.Submit(h.ID, Make(h, "r2", streaming), LimitsOf(h)).how,
            Admission::kStarted);
  io_.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(plain_seen.outcome && streaming_seen.outcome);
  EXPECT_TRUE(plain_seen.pieces.empty());
  EXPECT_TRUE(plain_seen.outcome->started);
  EXPECT_EQ(plain_seen.outcome->output, "one\ntwo\n");
  EXPECT_EQ(plain_seen.outcome->error.message(), "exit status 4");
  // The sleep splits the output: it came in (at least) two pieces.
  EXPECT_EQ(streaming_seen.pieces,
            (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_EQ(streaming_seen.outcome->output, "one\ntwo\n");
  EXPECT_EQ(scheduler_.running(), 0u);
}

TEST_F(HookRunTest, FoldedRunUsesTheNewestRequestAndAnswersEveryWaiter) {
  hook::Hook h = ShellHook("echo $0");
  h.MaxConcurrentRuns = 1;
  h.WhenBusy = "coalesce";
  hook::Hook blocker = ShellHook("sleep 0.3");
  blocker.MaxConcurrentRuns = 1;
  blocker.WhenBusy = "coalesce";
  scheduler_.Submit(h.ID, Make(blocker, "r0", nullptr), LimitsOf(h));
  std::vector<Seen> seen(3);
  for (int i = 1; i <= 3; ++i) {
    hook::Hook with_value = h;
    with_value.PassArgumentsToCommand.push_back(Str("value" + std::to_string(i)));
    auto waiter = Waiter(false);
    Watch(waiter, seen[i - 1]);
    Admitted a = scheduler_.Submit(
        h.ID, Make(with_value, "r" + std::to_string(i), waiter), LimitsOf(h));
    EXPECT_EQ(a.how, i == 1 ? Admission::kQueued : Admission::kFolded);
  }
  io_.run_for(std::chrono::seconds(10));
  for (const Seen& s : seen) {
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->output, "value3\n");
  }
  EXPECT_TRUE(Logged(
      "[r3] hook test-hook is busy: run folded into the waiting run of "
      "request r2, which will use this request's values"));
}

TEST_F(HookRunTest, AbandonedRunTellsItsWaitersItNeverStarted) {
  hook::Hook h = ShellHook("echo never");
  h.MaxConcurrentRuns = 1;
  scheduler_.Submit(h.ID, Make(ShellHook("sleep 0.2"), "r0", nullptr),
                    LimitsOf(h));
  auto waiter = Waiter(true);
  Seen seen;
  Watch(waiter, seen);
  EXPECT_EQ(scheduler_.Submit(h.ID, Make(h, "r1", waiter), LimitsOf(h)).how,
            Admission::kQueued);
  for (const std::shared_ptr<Job>& job : scheduler_.Stop()) job->Abandon();
  io_.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(seen.outcome);
  EXPECT_FALSE(seen.outcome->started);
  EXPECT_TRUE(seen.pieces.empty());
  EXPECT_TRUE(Logged(
      "[r1] queued run of hook test-hook never started: the server is "
      "stopping"));
}

// Readers that stop reading, leave mid-run, or never read: the run never
// waits for them, and the command ends on its own time.
TEST_F(HookRunTest, SlowOrGoneReadersDoNotHoldTheRun) {
  // Far more than a waiter may leave unread: about 3 MB, from one process
  // (a loop of hundreds of processes could outlast the wait on a busy
  // machine).
  hook::Hook h = ShellHook("head -c 3000000 /dev/zero");
  auto never_reads = Waiter(true);
  auto leaves = Waiter(true);
  Seen leaves_seen;
  asio::co_spawn(
      io_,
      [&, leaves]() -> asio::awaitable<void> {
        std::optional<std::string> first = co_await leaves->Next();
        if (first) leaves_seen.pieces.push_back(*first);
        leaves->Leave();
      },
      asio::detached);
  auto run = Make(h, "r1", never_reads);
  // The second waiter joins as a request folded into the run would.
  auto other = Make(h, "r2", leaves);
  run->Fold(*other);
  scheduler_.Submit(h.ID, run, LimitsOf(h));
  io_.run_for(std::chrono::seconds(20));
  EXPECT_EQ(scheduler_.running(), 0u);
  EXPECT_TRUE(Logged("[r2] finished handling test-hook"));
  EXPECT_EQ(leaves_seen.pieces.size(), 1u);
  // What the slow reader finds: pieces up to the cut, then the cut.
  io_.restart();
  Seen slow_seen;
  Watch(never_reads, slow_seen);
  io_.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(slow_seen.outcome.has_value());
  EXPECT_TRUE(never_reads->cut_off());
  size_t bytes = 0;
  for (const std::string& piece : slow_seen.pieces) bytes += piece.size();
  EXPECT_LE(bytes, size_t{1} << 20);
  EXPECT_GT(bytes, 0u);
}

}  // namespace
}  // namespace kestrum::exec
