// Durations as written in options and hooks files: Go-style unit strings
// ("90s", "2m", "1h30m", "1.5s", "300ms") or a plain number of seconds.
#ifndef KESTRUM_BASE_DURATION_H_
#define KESTRUM_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrum::base {

using Duration = std::chrono::nanoseconds;

// Parses a sequence of decimal numbers, each with an optional fraction and
// a unit (ns, us, µs, ms, s, m, h), with an optional leading sign; "0" and a
// plain number ("90", "1.5") are seconds. Fails with a generic Error
// `invalid duration "<text>"` (or `unknown unit "<u>" in duration
// "<text>"`) on bad syntax and when the value does not fit 64-bit
// nanoseconds.
Result<Duration> ParseDuration(std::string_view text);

// The form ParseDuration reads back: "0s", "1.5ms", "1m15s", "1h30m0s".
std::string FormatDuration(Duration d);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_DURATION_H_
