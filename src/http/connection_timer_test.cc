/*
 * Tests ConnectionTimer against a real io_context and the steady clock. Each test arms phases,
 * runs the loop for a bounded wall time, then checks through the Fixture how often on_expire ran,
 * how late it ran, and which phase and limit the timer reports. Timing checks use only lower
 * bounds (EXPECT_GE), because a loaded machine can run a handler late but never early.
 */
#include "http/connection_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrum::http {
namespace {

using namespace std::chrono_literals;  // NOLINT
using Clock = std::chrono::steady_clock;
using Phase = ConnectionTimer::Phase;

// Runs `io` for at most `limit`; returns how long until on_expire ran, if
// it did.
struct Fixture {
  boost::asio::io_context io;
  std::optional<Clock::duration> fired_after;
  // Taken when the Fixture is built, so fired_after also counts the time spent arming before the
  // loop runs.
  Clock::time_point start = Clock::now();
  int fired = 0;

  // The callback captures `this`, so the Fixture must outlive the timer; each test declares `f`
  // before `timer`, so `f` is destroyed after it.
  std::function<void()> OnExpire() {
    return [this] {
      ++fired;
      fired_after = Clock::now() - start;
    };
  }
  // run_for returns when `limit` passes or the loop runs out of work; in the second case a later
  // run first needs io.restart().
  void RunFor(Clock::duration limit) { io.run_for(limit); }
};

TEST(ConnectionTimerTest, ExpiresOnceWithPhaseAndLimit) {
  Fixture f;
  ConnectionTimer timer(f.io.get_executor(), f.OnExpire());
  timer.Arm(Phase::kReadBody, 30ms);
  f.RunFor(300ms);
  EXPECT_EQ(f.fired, 1);
  ASSERT_TRUE(f.fired_after);
  EXPECT_GE(*f.fired_after, 30ms);
  EXPECT_TRUE(timer.expired());
  EXPECT_EQ(timer.expired_phase(), Phase::kReadBody);
  EXPECT_EQ(timer.expired_limit(), 30ms);
}

TEST(ConnectionTimerTest, EarlierDeadlineReplacesLaterOne) {
  Fixture f;
  ConnectionTimer timer(f.io.get_executor(), f.OnExpire());
  timer.Arm(Phase::kIdle, 10s);
  timer.Arm(Phase::kWrite, 30ms);
  f.RunFor(500ms);
  EXPECT_EQ(f.fired, 1);
  EXPECT_EQ(timer.expired_phase(), Phase::kWrite);
}

TEST(ConnectionTimerTest, LaterDeadlineIsHonouredAfterTheEarlierWait) {
  Fixture f;
  ConnectionTimer timer(f.io.get_executor(), f.OnExpire());
  timer.Arm(Phase::kReadHeader, 20ms);
  // Progress moves the deadline later while the first wait is pending.
  boost::asio::steady_timer later(f.io, 10ms);
  later.async_wait([&](const boost::system::error_code&) {
    timer.Arm(Phase::kReadBody, 100ms);
  });
  // The first wait ends at about 20ms and finds the deadline moved to about 110ms (10ms + 100ms),
  // so nothing fires by 60ms; the second run sees it fire at or after 110ms.
  f.RunFor(60ms);
  EXPECT_EQ(f.fired, 0);
  f.RunFor(300ms);
  EXPECT_EQ(f.fired, 1);
  ASSERT_TRUE(f.fired_after);
  EXPECT_GE(*f.fired_after, 110ms);
  EXPECT_EQ(timer.expired_phase(), Phase::kReadBody);
}

TEST(ConnectionTimerTest, DisarmedZeroAndDestroyedTimersNeverFire) {
  {
    Fixture f;
    ConnectionTimer timer(f.io.get_executor(), f.OnExpire());
    timer.Arm(Phase::kIdle, 20ms);
    timer.Disarm();
    f.RunFor(100ms);
    EXPECT_EQ(f.fired, 0);
    EXPECT_FALSE(timer.expired());
    // A limit of 0 is no limit.
    timer.Arm(Phase::kIdle, 0s);
    // The previous run can leave the loop stopped for lack of work, and a stopped loop runs
    // nothing until restart().
    f.io.restart();
    f.RunFor(50ms);
    EXPECT_EQ(f.fired, 0);
  }
  Fixture f;
  {
    ConnectionTimer timer(f.io.get_executor(), f.OnExpire());
    timer.Arm(Phase::kIdle, 10ms);
  }
  // The timer was destroyed with its 10ms wait still queued; running the loop afterwards checks
  // that on_expire never runs after destruction.
  f.RunFor(100ms);
  EXPECT_EQ(f.fired, 0);
}

}  // namespace
}  // namespace kestrum::http
