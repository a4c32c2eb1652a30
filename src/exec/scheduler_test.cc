// Tests of the run scheduler: per-hook and global limits, the three ways of
// waiting, stopping, and its use from many threads.
#include "exec/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::exec {
namespace {

// A job that records what the scheduler does with it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// Each callback appends one line naming the job, so a test checks the scheduler's calls and their
// order as a list of strings.
class TestJob : public Job {
 public:
  TestJob(std::string name, Recorder& recorder)
      : name_(std::move(name)), recorder_(recorder) {}
  void Start() override { recorder_.Add("start " + name_); }
  void Fold(Job& newer) override {
    // The cast holds because every job the fixture tests submit is made by Make.
    recorder_.Add("fold " + static_cast<TestJob&>(newer).name_ + " into " +
                  name_);
  }
  void Abandon() override { recorder_.Add("abandon " + name_); }

 private:
  std::string name_;
  Recorder& recorder_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Keeps a shared_ptr to each job under its name, so Finish hands the scheduler the same object.
  // Tests also compare Admitted::into and Stop's result against it. A repeated name replaces the
  // earlier entry.
  std::shared_ptr<TestJob> Make(const std::string& name) {
    auto job = std::make_shared<TestJob>(name, recorder_);
    jobs_[name] = job;
    return job;
  }
  // Submits a new job `name` of hook `key`; the admission.
  Admitted Submit(Scheduler& s, const std::string& key, const std::string& name,
                  RunLimits limits = {}) {
    return s.Submit(key, Make(name), limits);
  }
  void Finish(Scheduler& s, const std::string& name) { s.Finished(*jobs_[name]); }
  // Takes the events recorded so far and leaves the recorder empty, so each check sees only what
  // happened since the last one.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    out.swap(recorder_.events);
    return out;
  }

  Recorder recorder_;
  std::map<std::string, std::shared_ptr<TestJob>> jobs_;
};

RunLimits OneAtATime(WhenBusy when_busy, int64_t max_queued = 100) {
  return RunLimits{1, when_busy, max_queued};
}

using V = std::vector<std::string>;

TEST_F(SchedulerTest, UnlimitedRunsStartAtOnce) {
  // Global limit 0 and the default RunLimits (hook limit 0) mean no limit at either stage, so
  // every run starts at once.
  Scheduler s(0, 1000);
  for (const char* name : {"a1", "a2", "a3"}) {
    EXPECT_EQ(Submit(s, "a", name).how, Admission::kStarted);
  }
  EXPECT_EQ(Events(), (V{"start a1", "start a2", "start a3"}));
  EXPECT_EQ(s.running(), 3u);
}

TEST_F(SchedulerTest, HookQueueIsFirstInFirstOut) {
  Scheduler s(0, 1000);
  RunLimits limits = OneAtATime(WhenBusy::kQueue, 2);
  EXPECT_EQ(Submit(s, "a", "a1", limits).how, Admission::kStarted);
  Admitted a2 = Submit(s, "a", "a2", limits);
  Admitted a3 = Submit(s, "a", "a3", limits);
  EXPECT_EQ(a2.how, Admission::kQueued);
  EXPECT_EQ(a2.waiting, 1u);
  EXPECT_EQ(a3.waiting, 2u);
  // a2 and a3 fill hook a's queue of 2 (waiting 1, then 2), so a4 finds 2 >= 2 and is refused.
  EXPECT_EQ(Submit(s, "a", "a4", limits).how, Admission::kQueueFull);
  // Another hook is not held up by this one's limit.
  EXPECT_EQ(Submit(s, "b", "b1", limits).how, Admission::kStarted);
  EXPECT_EQ(s.queued(), 2u);
  // Finishing a1 frees hook a's slot: a2 moves to the global queue and, with no global limit,
  // starts. Finishing a2 starts a3 the same way, leaving b1 and a3 running.
  Finish(s, "a1");
  Finish(s, "a2");
  EXPECT_EQ(Events(), (V{"start a1", "start b1", "start a2", "start a3"}));
  EXPECT_EQ(s.running(), 2u);
  EXPECT_EQ(s.queued(), 0u);
}

TEST_F(SchedulerTest, CoalesceFoldsIntoTheOneWaitingRun) {
  Scheduler s(0, 1000);
  RunLimits limits = OneAtATime(WhenBusy::kCoalesce);
  Submit(s, "a", "a1", limits);
  EXPECT_EQ(Submit(s, "a", "a2", limits).how, Admission::kQueued);
  // a2 waits in hook a's queue, so WaitingRun returns it as that queue's newest run, and a3, then
  // a4, fold into it.
  Admitted a3 = Submit(s, "a", "a3", limits);
  EXPECT_EQ(a3.how, Admission::kFolded);
  EXPECT_EQ(a3.into, jobs_["a2"]);
  EXPECT_EQ(Submit(s, "a", "a4", limits).how, Admission::kFolded);
  EXPECT_EQ(s.queued(), 1u);
  Finish(s, "a1");
  // Once the waiting run has started, the next trigger waits anew.
  EXPECT_EQ(Submit(s, "a", "a5", limits).how, Admission::kQueued);
  EXPECT_EQ(Events(), (V{"start a1", "fold a3 into a2", "fold a4 into a2",
                         "start a2"}));
}

TEST_F(SchedulerTest, RejectRefusesWhenNoSlotIsFree) {
  Scheduler s(1, 1000);
  RunLimits reject = OneAtATime(WhenBusy::kReject);
  EXPECT_EQ(Submit(s, "a", "a1", reject).how, Admission::kStarted);
  // a2 finds hook a full. b1 below has no hook limit, but the one global slot is taken and kReject
  // refuses before any queue is tried.
  EXPECT_EQ(Submit(s, "a", "a2", reject).how, Admission::kBusy);
  // The global limit is full too: a rejecting hook does not wait for it.
  RunLimits unlimited_reject{0, WhenBusy::kReject, 100};
  EXPECT_EQ(Submit(s, "b", "b1", unlimited_reject).how, Admission::kBusy);
  Finish(s, "a1");
  EXPECT_EQ(Submit(s, "a", "a3", reject).how, Admission::kStarted);
  EXPECT_EQ(Events(), (V{"start a1", "start a3"}));
}

TEST_F(SchedulerTest, GlobalLimitQueuesAcrossHooksInOrder) {
  // Two slots and at most two waiting. b2 and a2 have no hook limit, so each takes its hook slot
  // and waits in the global queue; c1 then finds it at 2 and is refused.
  Scheduler s(2, 2);
  EXPECT_EQ(Submit(s, "a", "a1").how, Admission::kStarted);
  EXPECT_EQ(Submit(s, "b", "b1").how, Admission::kStarted);
  EXPECT_EQ(Submit(s, "b", "b2").how, Admission::kQueued);
  EXPECT_EQ(Submit(s, "a", "a2").how, Admission::kQueued);
  EXPECT_EQ(Submit(s, "c", "c1").how, Admission::kQueueFull);
  // Finishing a1 starts b2, the global queue's front, though it belongs to another hook; finishing
  // b2 then starts a2.
  Finish(s, "a1");
  Finish(s, "b2");
  EXPECT_EQ(Events(), (V{"start a1", "start b1", "start b2", "start a2"}));
  EXPECT_EQ(s.running(), 2u);
}

TEST_F(SchedulerTest, HookAndGlobalLimitsTogether) {
  Scheduler s(1, 100);
  RunLimits one = OneAtATime(WhenBusy::kQueue);
  RunLimits coalesce{0, WhenBusy::kCoalesce, 100};
  Submit(s, "a", "a1", one);
  Submit(s, "b", "b1", one);       // waits for the global slot
  Submit(s, "a", "a2", one);       // waits for its hook's slot
  Submit(s, "c", "c1", coalesce);  // waits for the global slot...
  // ...and a newer trigger of its hook is folded into it there.
  EXPECT_EQ(Submit(s, "c", "c2", coalesce).how, Admission::kFolded);
  // Finishing a1 moves a2 from hook a's queue to the back of the global queue, behind c1, and
  // starts b1. So c1 starts before a2, which was submitted earlier.
  Finish(s, "a1");
  Finish(s, "b1");
  Finish(s, "c1");
  EXPECT_EQ(Events(), (V{"start a1", "fold c2 into c1", "start b1",
                         "start c1", "start a2"}));
}

TEST_F(SchedulerTest, RaisedLimitLetsWaitingRunsGo) {
  Scheduler s(0, 100);
  Submit(s, "a", "a1", OneAtATime(WhenBusy::kQueue));
  Submit(s, "a", "a2", OneAtATime(WhenBusy::kQueue));
  // A reload raised the limit: the next submission sees the new one.
  Submit(s, "a", "a3", RunLimits{3, WhenBusy::kQueue, 100});
  EXPECT_EQ(Events(), (V{"start a1", "start a2", "start a3"}));
}

TEST_F(SchedulerTest, StopHandsBackWaitingRunsAndRefusesNewOnes) {
  Scheduler s(1, 100);
  Submit(s, "a", "a1", OneAtATime(WhenBusy::kQueue));
  Submit(s, "a", "a2", OneAtATime(WhenBusy::kQueue));
  Submit(s, "b", "b1");
  // b1 comes back first from the global queue, then a2 from hook a's queue. Stop calls no Abandon,
  // so the events hold only a1's start.
  std::vector<std::shared_ptr<Job>> never = s.Stop();
  ASSERT_EQ(never.size(), 2u);
  EXPECT_EQ(never[0], jobs_["b1"]);
  EXPECT_EQ(never[1], jobs_["a2"]);
  EXPECT_EQ(Submit(s, "c", "c1").how, Admission::kStopped);
  // After Stop, finishing a1 only releases its slots: nothing new starts and hook a's entry is
  // dropped.
  Finish(s, "a1");
  EXPECT_EQ(Events(), (V{"start a1"}));
  EXPECT_EQ(s.running(), 0u);
  EXPECT_EQ(s.queued(), 0u);
}

// Jobs that end on threads of their own: the limits hold under real
// concurrency and every accepted job runs exactly once.
class ThreadedJob : public Job {
 public:
  ThreadedJob(Scheduler& s, std::atomic<int>& now, std::atomic<int>& peak,
              std::atomic<int>& runs)
      : s_(s), now_(now), peak_(peak), runs_(runs) {}
  // Each run lives on a detached thread. It counts itself into now_ and raises peak_ to that count
  // if higher; compare_exchange_weak reloads p on failure, so the loop ends once n <= p or the
  // store succeeds. It then sleeps so runs overlap and reports to the scheduler, which may start
  // the next run from this same thread.
  void Start() override {
    std::thread([this] {
      int n = ++now_;
      int p = peak_.load();
      while (n > p && !peak_.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // now_ drops before Finished, so a run started from Finished is never counted alongside the
      // run that freed its slot.
      --now_;
      ++runs_;
      s_.Finished(*this);
    }).detach();
  }
  void Fold(Job&) override {}
  void Abandon() override {}

 private:
  Scheduler& s_;
  std::atomic<int>& now_;
  std::atomic<int>& peak_;
  std::atomic<int>& runs_;
};

TEST(SchedulerThreadsTest, GlobalLimitHoldsUnderConcurrency) {
  // Default limits send every run straight to the global queue, whose bound of 100000 exceeds the
  // 800 submissions, so none is refused.
  Scheduler s(3, 100000);
  std::atomic<int> now{0}, peak{0}, runs{0};
  std::vector<std::shared_ptr<Job>> jobs;
  int accepted = 0;
  std::mutex mu;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto job = std::make_shared<ThreadedJob>(s, now, peak, runs);
        {
          std::lock_guard lock(mu);
          // jobs keeps every job owned while the test body runs.
          jobs.push_back(job);
        }
        // Runs spread over three hooks, h0 to h2, by (t + i) % 3.
        Admitted a = s.Submit("h" + std::to_string((t + i) % 3), job, {});
        if (a.how == Admission::kStarted || a.how == Admission::kQueued) {
          std::lock_guard lock(mu);
          ++accepted;
        }
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  // Waits at most 1000 × 10 ms, ten seconds, for every accepted run to finish.
  for (int i = 0; i < 1000 && runs.load() < accepted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(accepted, 800);
  EXPECT_EQ(runs.load(), accepted);
  // A peak of at most 3 shows the global limit held across all hooks and threads.
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(s.running(), 0u);
  EXPECT_EQ(s.queued(), 0u);
}

}  // namespace
}  // namespace kestrum::exec
