// A hook's run under the scheduler and the requests waiting on it.
#include "exec/hook_run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "exec/command.h"

namespace kestrum::exec {

namespace asio = boost::asio;
namespace log = base::log;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// What a streaming waiter may have unread before it is cut off: the run
// never waits for a waiter, so a slow reader cannot slow the command.
constexpr size_t kMaxPiecesUnread = 256;
constexpr size_t kMaxBytesUnread = 1 << 20;
// The marker of a waiter cut off for reading too slowly.
const boost::system::error_code kCutOff = asio::error::no_buffer_space;
}  // namespace

// Pieces of output with an empty error code, then one marker: the end of
// the run (asio::error::eof) or kCutOff. There is always room for the
// marker: pieces are sent only while fewer than kMaxPiecesUnread are
// unread, and the capacity is one more. Closed by a waiter that leaves.
struct RunWaiter::Channel {
  asio::experimental::concurrent_channel<void(boost::system::error_code,
                                              std::string)>
      channel;
  // Sent and not yet taken by Next (taken pieces are counted off after
  // they leave the channel, so these never count too few).
  std::atomic<size_t> pieces{0};
  std::atomic<size_t> bytes{0};
  Channel(const asio::any_io_executor& executor, size_t capacity)
      : channel(executor, capacity) {}
};

RunWaiter::RunWaiter(const asio::any_io_executor& executor, bool streams)
    : streams_(streams),
      channel_(std::make_unique<Channel>(
          executor, streams ? kMaxPiecesUnread + 1 : 1)) {}

RunWaiter::~RunWaiter() = default;

asio::awaitable<std::optional<std::string>> RunWaiter::Next() {
  auto [ec, piece] = co_await channel_->channel.async_receive(kUseTuple);
  if (ec == kCutOff) cut_off_ = true;
  if (ec) co_return std::nullopt;
  channel_->pieces.fetch_sub(1);
  channel_->bytes.fetch_sub(piece.size());
  co_return std::move(piece);
}

void RunWaiter::Leave() { channel_->channel.close(); }

RunEnd RunEndOf(const base::Error& error) {
  if (error.ok()) return RunEnd::kSucceeded;
  return error.kind() == base::ErrorKind::kTimeout ? RunEnd::kTimedOut
                                                   : RunEnd::kFailed;
}

HookRun::HookRun(std::shared_ptr<const hook::Hook> hook,
                 std::shared_ptr<request::Request> request,
                 std::shared_ptr<RunWaiter> waiter,
                 asio::any_io_executor executor, Scheduler& scheduler,
                 const RunSettings& settings)
    : hook_(std::move(hook)),
      request_(std::move(request)),
      executor_(std::move(executor)),
      scheduler_(scheduler),
      settings_(settings) {
  if (waiter) waiters_.push_back(std::move(waiter));
}

void HookRun::Start() {
  // The run holds itself until it has ended: the scheduler lets go of a
  // started run at once.
  std::shared_ptr<HookRun> self = shared_from_this();
  asio::co_spawn(executor_, Execute(std::move(self)), asio::detached);
}

void HookRun::Fold(Job& newer) {
  auto& other = static_cast<HookRun&>(newer);
  log::RequestPrintf(other.request_->ID,
                     "hook %s is busy: run folded into the waiting run of "
                     "request %s, which will use this request's values\n",
                     other.hook_->ID, request_->ID);
  // The newest request's values are the ones the run uses.
  folded_ids_.push_back(request_->ID);
  hook_ = other.hook_;
  request_ = other.request_;
  for (std::shared_ptr<RunWaiter>& waiter : other.waiters_) {
    waiters_.push_back(std::move(waiter));
  }
  other.waiters_.clear();
}

void HookRun::Abandon() {
  std::string folded;
  for (const std::string& id : folded_ids_) folded += " " + id;
  log::RequestPrintf(
      request_->ID,
      "queued run of hook %s never started: the server is "
      "stopping%s\n",
      hook_->ID, folded.empty() ? std::string() : "; folded into it:" + folded);
  for (const std::shared_ptr<RunWaiter>& waiter : waiters_) {
    waiter->outcome_ = RunOutcome{};
    // Nothing was sent before: there is room for the end.
    (void)waiter->channel_->channel.try_send(asio::error::eof, std::string());
  }
  waiters_.clear();
}

void HookRun::Broadcast(std::string_view piece) {
  for (std::shared_ptr<RunWaiter>& waiter : waiters_) {
    if (!waiter || !waiter->streams_) continue;
    RunWaiter::Channel& ch = *waiter->channel_;
    if (ch.pieces.load() >= kMaxPiecesUnread ||
        ch.bytes.load() + piece.size() > kMaxBytesUnread) {
      // Behind by too much: it gets the marker and nothing more.
      (void)ch.channel.try_send(kCutOff, std::string());
      waiter.reset();
      continue;
    }
    ch.pieces.fetch_add(1);
    ch.bytes.fetch_add(piece.size());
    // Fails only for a waiter that left, which gets nothing more.
    if (!ch.channel.try_send(boost::system::error_code(), std::string(piece))) {
      waiter.reset();
    }
  }
}

asio::awaitable<void> HookRun::Execute(
    [[maybe_unused]] std::shared_ptr<HookRun> self) {
  RunControl control;
  control.timeout = hook_->CommandTimeout;
  control.kill_grace = settings_.kill_grace;
  control.max_output = settings_.max_output;
  bool streams = false;
  for (const auto& waiter : waiters_) streams = streams || waiter->streams_;
  if (streams) {
    // Never suspends: a time limit that gives up on the output cannot cut
    // a delivery in half.
    control.on_output = [this](std::string_view piece) -> asio::awaitable<void> {
      Broadcast(piece);
      co_return;
    };
  }
  const std::string& hook_id = hook_->ID;
  const auto started = std::chrono::steady_clock::now();
  if (settings_.observer != nullptr) settings_.observer->RunStarted(hook_id);
  CommandResult result =
      co_await handleHook(hook_, request_, std::move(control));
  if (settings_.observer != nullptr) {
    settings_.observer->RunEnded(
        hook_id, RunEndOf(result.error),
        std::chrono::duration_cast<base::Duration>(
            std::chrono::steady_clock::now() - started));
  }
  // The last waiter takes the output over; the others get copies.
  size_t last = waiters_.size();
  for (size_t i = 0; i < waiters_.size(); ++i) {
    if (waiters_[i]) last = i;
  }
  for (size_t i = 0; i < waiters_.size(); ++i) {
    std::shared_ptr<RunWaiter>& waiter = waiters_[i];
    if (!waiter) continue;
    waiter->outcome_ = i == last ? RunOutcome{true, std::move(result.output),
                                              std::move(result.error)}
                                 : RunOutcome{true, result.output, result.error};
    // There is room for the end (see Channel); a waiter that left does not
    // take it.
    (void)waiter->channel_->channel.try_send(asio::error::eof, std::string());
  }
  waiters_.clear();
  scheduler_.Finished(*this);
}

RunLimits LimitsOf(const hook::Hook& hook) {
  RunLimits limits;
  limits.max_concurrent = hook.MaxConcurrentRuns;
  limits.max_queued = hook.MaxQueuedRuns;
  if (hook.WhenBusy == "coalesce") {
    limits.when_busy = WhenBusy::kCoalesce;
  } else if (hook.WhenBusy == "reject") {
    limits.when_busy = WhenBusy::kReject;
  }
  return limits;
}

}  // namespace kestrum::exec
