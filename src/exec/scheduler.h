// The run scheduler: which runs start now, which wait and in what order,
// under a limit per hook and one for all hooks together.
#ifndef KESTRUM_EXEC_SCHEDULER_H_
#define KESTRUM_EXEC_SCHEDULER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::exec {

// What a run does when it cannot start at once.
enum class WhenBusy {
  kQueue,     // waits its turn
  kCoalesce,  // waits, or is folded into the run of its hook already waiting
  kReject,    // is refused
};

// The run limits of one hook.
struct RunLimits {
  int64_t max_concurrent = 0;  // runs of the hook at once; 0: no limit
  WhenBusy when_busy = WhenBusy::kQueue;
  int64_t max_queued = 100;    // runs of the hook waiting at once
};

// A run as the scheduler sees it. The scheduler calls Start when the run
// may begin; the run then calls Scheduler::Finished once it has ended.
class Job {
 public:
  virtual ~Job() = default;
  // Begins the run without waiting for it. Called without the scheduler's
  // lock held, on whichever thread freed the slot.
  virtual void Start() = 0;
  // `newer` found this run waiting and is folded into it: this run takes
  // over what `newer` asked for. Called under the scheduler's lock: must
  // not block nor call the scheduler.
  virtual void Fold(Job& newer) = 0;
  // The run will never start (the scheduler stopped). Called without the
  // scheduler's lock held.
  virtual void Abandon() = 0;

 private:
  friend class Scheduler;
  std::string key_;  // the hook the run belongs to
};

enum class Admission {
  kStarted,    // began at once
  kQueued,     // waits for a slot
  kFolded,     // folded into a waiting run of the same hook
  kBusy,       // refused: no slot free and the hook does not wait
  kQueueFull,  // refused: the queue it would wait in is full
  kStopped,    // refused: the scheduler has stopped
};

// Where a submitted run went.
struct Admitted {
  Admission how = Admission::kStarted;
  // kFolded: the waiting run it was folded into.
  std::shared_ptr<Job> into;
  // kQueued: the runs now waiting in the queue it joined, itself included.
  size_t waiting = 0;
};

// Thread-safe. A run takes a slot of its hook first (waiting in the hook's
// own FIFO queue for one), then one of the global limit (waiting in the one
// global FIFO queue); no thread or coroutine waits for either.
class Scheduler {
 public:
  // `max_concurrent` runs of all hooks at once (0: no limit), with at most
  // `max_queued` waiting for one of them.
  Scheduler(int64_t max_concurrent, int64_t max_queued);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Submits `job`, a run of hook `key` under `limits` (which replace those
  // the hook's earlier runs were submitted with). A started job has been
  // started when this returns.
  Admitted Submit(std::string_view key, std::shared_ptr<Job> job,
                  const RunLimits& limits);

  // Ends the run of `job` and starts the runs that its slot lets go.
  void Finished(Job& job);

  // Refuses every run from now on and returns the waiting ones, which will
  // never start (their Abandon is left to the caller). Running ones go on.
  std::vector<std::shared_ptr<Job>> Stop();

  size_t running() const;
  size_t queued() const;

 private:
  struct HookState {
    RunLimits limits;
    int64_t holding = 0;  // runs holding a slot of the hook
    std::deque<std::shared_ptr<Job>> waiting;  // runs waiting for one
  };

  bool HookFree(const HookState& h) const;
  bool GlobalFree() const;
  // The waiting run of hook `key` that a newer one may be folded into.
  std::shared_ptr<Job> WaitingRun(const std::string& key,
                                  const HookState& h) const;
  // Moves runs of `h` that may now hold a slot of it on to the global
  // stage, and starts what the global limit lets start; the runs to start
  // are appended to `start`.
  void Advance(HookState& h, std::vector<std::shared_ptr<Job>>& start);
  void ForgetIfIdle(const std::string& key);

  const int64_t max_concurrent_;
  const int64_t max_queued_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, HookState> hooks_;  // Guarded by mu_.
  // Runs holding a slot of their hook, waiting for a global one.
  std::deque<std::shared_ptr<Job>> global_waiting_;   // Guarded by mu_.
  int64_t running_ = 0;                               // Guarded by mu_.
  bool stopped_ = false;                              // Guarded by mu_.
};

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_SCHEDULER_H_
