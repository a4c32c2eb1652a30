// The per-connection deadline timer.
#include "http/connection_timer.h"

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace kestrum::http {

namespace asio = boost::asio;
using Clock = asio::steady_timer::clock_type;

// Kept behind a shared_ptr: each pending wait handler holds its own copy, so the state outlives
// the ConnectionTimer while a wait is still queued.
struct ConnectionTimer::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  asio::steady_timer timer;
  // Time point max means disarmed; the deadline may lie later than `armed`, in which case the wait
  // wakes early and starts again.
  Clock::time_point deadline = Clock::time_point::max();
  // When the pending wait ends; only meaningful while `waiting`.
  Clock::time_point armed = Clock::time_point::max();
  bool waiting = false;
  // Each wait carries the generation it was started in; a wait cancelled
  // by a later re-arm sees a newer generation and does nothing.
  uint64_t generation = 0;
  Phase phase = Phase::kIdle;
  base::Duration limit{0};
  bool expired = false;
  Phase expired_phase = Phase::kIdle;
  base::Duration expired_limit{0};
  std::function<void()> on_expire;
};

// Runs when a wait ends or is cancelled, ignoring the error code; a stale generation or a
// destroyed timer makes it return at once. It calls on_expire once per deadline and clears the
// deadline first.
void ConnectionTimer::OnTimer(const std::shared_ptr<State>& s,
                              uint64_t generation) {
  if (generation != s->generation || !s->on_expire) return;
  s->waiting = false;
  if (s->deadline == Clock::time_point::max()) return;
  if (Clock::now() < s->deadline) {
    // The deadline moved later while the wait ran.
    s->armed = s->deadline;
    StartWait(s);
    return;
  }
  s->deadline = Clock::time_point::max();
  s->expired = true;
  s->expired_phase = s->phase;
  s->expired_limit = s->limit;
  s->on_expire();
}

void ConnectionTimer::StartWait(const std::shared_ptr<State>& s) {
  // Bumped before the wait starts, so the handler of the wait that expires_at cancels finds an
  // older generation.
  uint64_t generation = ++s->generation;
  s->waiting = true;
  // Replacing the expiry cancels the wait in progress, if any.
  s->timer.expires_at(s->armed);
  s->timer.async_wait([s, generation](const boost::system::error_code&) {
    OnTimer(s, generation);
  });
}

ConnectionTimer::ConnectionTimer(const asio::any_io_executor& executor,
                                 std::function<void()> on_expire)
    : state_(std::make_shared<State>(executor)) {
  state_->on_expire = std::move(on_expire);
}

// Clearing on_expire and bumping the generation make any handler still queued return at its first
// check.
ConnectionTimer::~ConnectionTimer() {
  state_->on_expire = nullptr;
  ++state_->generation;
  state_->timer.cancel();
}

// For example, a wait armed at t=0 for 10 s, then re-armed at t=3 for 30 s: the new deadline of 33
// is not before 10, so no new wait starts; at t=10 OnTimer waits again until 33.
void ConnectionTimer::Arm(Phase phase, base::Duration limit) {
  if (limit.count() <= 0) {
    Disarm();
    return;
  }
  State& s = *state_;
  s.phase = phase;
  s.limit = limit;
  s.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  if (!s.waiting || s.deadline < s.armed) {
    s.armed = s.deadline;
    StartWait(state_);
  }
}

// The pending wait still fires and returns on finding the max deadline; nothing here clears
// `expired`.
void ConnectionTimer::Disarm() {
  state_->deadline = Clock::time_point::max();
}

bool ConnectionTimer::expired() const { return state_->expired; }
ConnectionTimer::Phase ConnectionTimer::expired_phase() const {
  return state_->expired_phase;
}
base::Duration ConnectionTimer::expired_limit() const {
  return state_->expired_limit;
}

std::string_view ConnectionTimer::Describe(Phase phase) {
  switch (phase) {
    case Phase::kIdle:
      return "idle connection";
    case Phase::kReadHeader:
      return "reading the request header";
    case Phase::kReadBody:
      return "reading the request body";
    case Phase::kWrite:
      return "writing the response";
    case Phase::kHandshake:
      return "TLS handshake";
  }
  return "connection";
}

}  // namespace kestrum::http
