/*
 * Checks ParseDuration on accepted inputs and on the exact messages of refused ones, and checks
 * that each FormatDuration result parses back to the duration it came from.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace kestrum::base {
namespace {

using namespace std::chrono_literals;  // NOLINT

// The last case is exactly the largest int64_t count of nanoseconds, the top of the accepted
// range.
TEST(DurationTest, Parses) {
  struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0s},           {"90", 90s},          {"1.5", 1500ms},
      {"90s", 90s},        {"2m", 2min},         {"1h30m", 90min},
      {"1h30m15s", 5415s}, {"300ms", 300ms},     {"1.5s", 1500ms},
      {".5s", 500ms},      {"2.s", 2s},          {"10us", 10us},
      {"10\xc2\xb5s", 10us}, {"7ns", 7ns},       {"-5s", -5s},
      {"+5s", 5s},         {"0s", 0s},           {"1m0.5s", 60500ms},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Messages are compared whole; the last three cases overflow in the running total, in the
// whole-times-unit product and while reading digits, and the first of them is one nanosecond past
// the largest value.
TEST(DurationTest, Refuses) {
  struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"s", "invalid duration \"s\""},
      {"-", "invalid duration \"-\""},
      {".", "invalid duration \".\""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1s2", "invalid duration \"1s2\""},
      {"ten", "invalid duration \"ten\""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999h", "invalid duration \"9999999999h\""},
      {"99999999999999999999", "invalid duration \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(DurationTest, FormatsAndReadsBack) {
  struct {
    Duration in;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {30s, "30s"},         {60s, "1m0s"},
      {75s, "1m15s"},       {90min, "1h30m0s"},   {1500ms, "1.5s"},
      {300ms, "300ms"},     {10us, "10\xc2\xb5s"}, {7ns, "7ns"},
      {-5s, "-5s"},         {100h, "100h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // Reading the formatted text back must give the same count, which ties the two functions' unit
    // spellings together.
    Result<Duration> back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

}  // namespace
}  // namespace kestrum::base
