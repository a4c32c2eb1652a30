// A hook's run under the scheduler: the command, what waits on its result
// or its output, and the requests folded into it while it waited.
#ifndef KESTRUM_EXEC_HOOK_RUN_H_
#define KESTRUM_EXEC_HOOK_RUN_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "exec/scheduler.h"
#include "hook/hook.h"
#include "request/request.h"

namespace kestrum::exec {

// How a run ended, as the requests waiting on it learn it.
struct RunOutcome {
  bool started = false;  // false: dropped before it started (a stop)
  std::string output;    // the kept output
  base::Error error;     // as CommandResult::error
};

// A request waiting on a run: its own, or the one it was folded into.
// Shared between the request and the run; the request may go first.
class RunWaiter {
 public:
  // `streams`: the waiter takes the output piece by piece as it is read.
  RunWaiter(const boost::asio::any_io_executor& executor, bool streams);
  ~RunWaiter();
  RunWaiter(const RunWaiter&) = delete;
  RunWaiter& operator=(const RunWaiter&) = delete;

  // The next piece of output (streaming waiters only), or nothing once the
  // run has ended (outcome() holds how) or the waiter was cut off.
  boost::asio::awaitable<std::optional<std::string>> Next();
  // Valid once Next has returned nothing, unless cut_off().
  const RunOutcome& outcome() const { return outcome_; }
  // The same, taken over by the caller (the output is moved out).
  RunOutcome TakeOutcome() { return std::move(outcome_); }
  // The waiter left more output unread than a run holds for it (1 MiB or
  // 256 pieces) and was cut off: the run goes on without it, since it
  // never waits for a reader.
  bool cut_off() const { return cut_off_; }
  // The request gives up waiting (its client has gone): the run no longer
  // holds its output for it.
  void Leave();

 private:
  friend class HookRun;
  struct Channel;
  bool streams_;
  bool cut_off_ = false;
  std::unique_ptr<Channel> channel_;
  RunOutcome outcome_;  // written by the run before the end is sent
};

// How a command run ended, for a RunObserver.
enum class RunEnd { kSucceeded, kFailed, kTimedOut };

// The end of a run whose command ended with `error`.
RunEnd RunEndOf(const base::Error& error);

// Told about every run's start and end, on the run's I/O thread; must not
// block. A run whose command could not be started (not found, not
// executable) counts as started and failed.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void RunStarted(std::string_view hook_id) = 0;
  virtual void RunEnded(std::string_view hook_id, RunEnd end,
                        base::Duration took) = 0;
};

// Server-wide settings of every run.
struct RunSettings {
  base::Duration kill_grace = std::chrono::seconds(5);
  int64_t max_output = 0;  // bytes of output kept; 0: all
  RunObserver* observer = nullptr;  // not owned; null: nobody is told
};

// The run of one hook for one request (the newest of those folded into
// it). Started by the scheduler on the executor it was made with; tells
// the scheduler when it has ended.
class HookRun : public Job, public std::enable_shared_from_this<HookRun> {
 public:
  // `waiter` is null for a run no request waits on (a background hook).
  HookRun(std::shared_ptr<const hook::Hook> hook,
          std::shared_ptr<request::Request> request,
          std::shared_ptr<RunWaiter> waiter,
          boost::asio::any_io_executor executor, Scheduler& scheduler,
          const RunSettings& settings);

  void Start() override;
  void Fold(Job& newer) override;
  void Abandon() override;

  // The request whose values the run uses.
  const std::string& request_id() const { return request_->ID; }

 private:
  // A member coroutine would hold only `this`; the parameter keeps the run
  // alive from the moment it is started.
  boost::asio::awaitable<void> Execute(
      [[maybe_unused]] std::shared_ptr<HookRun> self);
  // Hands `piece` to every streaming waiter without waiting for any.
  void Broadcast(std::string_view piece);

  std::shared_ptr<const hook::Hook> hook_;
  std::shared_ptr<request::Request> request_;
  std::vector<std::shared_ptr<RunWaiter>> waiters_;
  // The requests folded into this run, whose values it no longer uses.
  std::vector<std::string> folded_ids_;
  boost::asio::any_io_executor executor_;
  Scheduler& scheduler_;
  const RunSettings& settings_;
};

// The scheduler's limits for runs of `hook`.
RunLimits LimitsOf(const hook::Hook& hook);

}  // namespace kestrum::exec

#endif  // KESTRUM_EXEC_HOOK_RUN_H_
