// The run scheduler: slots per hook and for all hooks, and the FIFO queues
// of runs waiting for them.
#include "exec/scheduler.h"

#include <utility>

namespace kestrum::exec {

// A negative limit is clamped to 0. For max_concurrent_ that means no limit. For max_queued_ it
// means any run sent straight to the global queue is refused, since every size is >= 0.
Scheduler::Scheduler(int64_t max_concurrent, int64_t max_queued)
    : max_concurrent_(max_concurrent > 0 ? max_concurrent : 0),
      max_queued_(max_queued > 0 ? max_queued : 0) {}

bool Scheduler::HookFree(const HookState& h) const {
  // A hook limit of 0 or below means the hook has no limit of its own.
  return h.limits.max_concurrent <= 0 || h.holding < h.limits.max_concurrent;
}

bool Scheduler::GlobalFree() const {
  return max_concurrent_ == 0 || running_ < max_concurrent_;
}

std::shared_ptr<Job> Scheduler::WaitingRun(const std::string& key,
                                           const HookState& h) const {
  // The hook's own queue is checked first, and its newest run is the one a newer trigger folds
  // into. Otherwise the global queue is scanned from its back, so the newest waiting run of `key`
  // there is chosen.
  if (!h.waiting.empty()) return h.waiting.back();
  for (auto it = global_waiting_.rbegin(); it != global_waiting_.rend();
       ++it) {
    if ((*it)->key_ == key) return *it;
  }
  return nullptr;
}

void Scheduler::Advance(HookState& h,
                        std::vector<std::shared_ptr<Job>>& start) {
  // Runs moving up from the hook's queue were accepted already: they are
  // not refused here, so the global queue may hold more than max_queued_
  // for a moment (by at most what the hooks' own queues held). The bound
  // is for new runs.
  while (HookFree(h) && !h.waiting.empty()) {
    // The hook slot is taken as the run leaves the hook queue, which is why Finished and Stop give
    // it back by decrementing holding.
    ++h.holding;
    global_waiting_.push_back(std::move(h.waiting.front()));
    h.waiting.pop_front();
  }
  // The global queue drains front first, whatever hook each run belongs to. So a slot freed by one
  // hook can start another hook's run: finishing a1 starts b2 in the tests.
  while (GlobalFree() && !global_waiting_.empty()) {
    ++running_;
    start.push_back(std::move(global_waiting_.front()));
    global_waiting_.pop_front();
  }
}

// An entry is dropped once nothing holds or waits for its hook. Its limits go with it and are set
// again by the next Submit.
void Scheduler::ForgetIfIdle(const std::string& key) {
  auto it = hooks_.find(key);
  if (it != hooks_.end() && it->second.holding == 0 &&
      it->second.waiting.empty()) {
    hooks_.erase(it);
  }
}

Admitted Scheduler::Submit(std::string_view key, std::shared_ptr<Job> job,
                           const RunLimits& limits) {
  std::vector<std::shared_ptr<Job>> start;
  Admitted admitted;
  {
    std::lock_guard lock(mu_);
    // A stopped scheduler leaves the job untouched, its key not even set.
    if (stopped_) return {Admission::kStopped, nullptr, 0};
    job->key_ = std::string(key);
    // operator[] creates the entry for a new hook; if the run is then refused, ForgetIfIdle below
    // removes it again.
    HookState& h = hooks_[job->key_];
    h.limits = limits;
    // A raised limit lets runs that were waiting go first.
    Advance(h, start);
    const bool hook_free = HookFree(h);
    if (hook_free && GlobalFree()) {
      ++h.holding;
      ++running_;
      start.push_back(job);
      admitted.how = Admission::kStarted;
    } else if (limits.when_busy == WhenBusy::kReject) {
      admitted.how = Admission::kBusy;
    } else if (std::shared_ptr<Job> into;
               limits.when_busy == WhenBusy::kCoalesce &&
               (into = WaitingRun(job->key_, h)) != nullptr) {
      into->Fold(*job);
      admitted.how = Admission::kFolded;
      admitted.into = std::move(into);
    } else if (hook_free) {
      if (static_cast<int64_t>(global_waiting_.size()) >= max_queued_) {
        admitted.how = Admission::kQueueFull;
      } else {
        ++h.holding;
        global_waiting_.push_back(job);
        admitted.how = Admission::kQueued;
        admitted.waiting = global_waiting_.size();
      }
    } else if (static_cast<int64_t>(h.waiting.size()) >= limits.max_queued) {
      admitted.how = Admission::kQueueFull;
    } else {
      h.waiting.push_back(job);
      admitted.how = Admission::kQueued;
      admitted.waiting = h.waiting.size();
    }
    // A refused run of a hook with nothing else running or waiting leaves no entry behind.
    ForgetIfIdle(job->key_);
  }
  // Start runs only after the lock is released, as Job requires, in the order the runs left the
  // queues.
  for (const std::shared_ptr<Job>& j : start) j->Start();
  return admitted;
}

void Scheduler::Finished(Job& job) {
  std::vector<std::shared_ptr<Job>> start;
  {
    std::lock_guard lock(mu_);
    // running_ always drops, but the hook slot is returned only if the hook's entry exists.
    --running_;
    auto it = hooks_.find(job.key_);
    if (it != hooks_.end()) {
      --it->second.holding;
      // After Stop nothing is moved or started; the freed slots only lower the counters.
      if (!stopped_) Advance(it->second, start);
      ForgetIfIdle(job.key_);
    }
  }
  for (const std::shared_ptr<Job>& j : start) j->Start();
}

std::vector<std::shared_ptr<Job>> Scheduler::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  std::vector<std::shared_ptr<Job>> never;
  // Runs in the global queue hold a slot of their hook, so each gives it back; runs in hook queues
  // hold none.
  for (std::shared_ptr<Job>& job : global_waiting_) {
    --hooks_[job->key_].holding;
    never.push_back(std::move(job));
  }
  global_waiting_.clear();
  // The result lists the global queue first in FIFO order, then each hook's queue in the map's
  // iteration order.
  for (auto& [key, h] : hooks_) {
    for (std::shared_ptr<Job>& job : h.waiting) never.push_back(std::move(job));
    h.waiting.clear();
  }
  // Hooks still holding slots for running jobs are kept, so Finished can still find and decrement
  // them.
  std::erase_if(hooks_, [](const auto& entry) {
    return entry.second.holding == 0;
  });
  return never;
}

size_t Scheduler::running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(running_);
}

size_t Scheduler::queued() const {
  std::lock_guard lock(mu_);
  // Counts both stages: runs waiting for a global slot and runs waiting for their hook's.
  size_t n = global_waiting_.size();
  for (const auto& [key, h] : hooks_) n += h.waiting.size();
  return n;
}

}  // namespace kestrum::exec
