// Deadlines of one connection: which phase it is in (waiting for a request,
// reading a head or body, writing, a TLS handshake) and when it has waited
// too long.
#ifndef KESTRUM_HTTP_CONNECTION_TIMER_H_
#define KESTRUM_HTTP_CONNECTION_TIMER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/duration.h"

namespace kestrum::http {

// One timer per connection. Arm sets the deadline of a phase; the timer is
// re-armed only when a deadline moves earlier, so the phases of a fast
// request cost a clock read each. When a deadline passes, `on_expire` runs
// once on the connection's executor (it cancels the socket's operations,
// which then fail). Not thread-safe: use it on its executor's one thread.
class ConnectionTimer {
 public:
  enum class Phase { kIdle, kReadHeader, kReadBody, kWrite, kHandshake };

  ConnectionTimer(const boost::asio::any_io_executor& executor,
                  std::function<void()> on_expire);
  // `on_expire` never runs after destruction.
  ~ConnectionTimer();
  ConnectionTimer(const ConnectionTimer&) = delete;
  ConnectionTimer& operator=(const ConnectionTimer&) = delete;

  // `phase` must end within `limit` from now; a limit of 0 or less lifts
  // any deadline.
  void Arm(Phase phase, base::Duration limit);
  // No deadline until the next Arm.
  void Disarm();

  // Whether a deadline has passed; then the phase and its limit.
  bool expired() const;
  Phase expired_phase() const;
  base::Duration expired_limit() const;

  // "idle connection", "reading the request header", ...
  static std::string_view Describe(Phase phase);

 private:
  struct State;
  static void StartWait(const std::shared_ptr<State>& s);
  static void OnTimer(const std::shared_ptr<State>& s, uint64_t generation);

  std::shared_ptr<State> state_;
};

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_CONNECTION_TIMER_H_
