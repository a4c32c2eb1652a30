// The date of a signed request, "Mon 02 Jan 2006 15:04:05 MST", read field
// by field into seconds since the Unix epoch.
#include "hook/signature.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"

namespace kestrum::hook {
namespace {

constexpr std::string_view kLayout = "Mon 02 Jan 2006 15:04:05 MST";
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The offset east of UTC, in seconds, that the local time zone gives the
// abbreviation `name` around the wall-clock time `wall` (seconds since the
// epoch as if that wall time were UTC). The zone names in effect at several
// points of the surrounding year are tried, so that both the standard and
// the daylight-saving name of that date are found; a name whose offset
// actually applies at `wall` is preferred, as an abbreviation may stand
// for two offsets.
std::optional<int64_t> LocalZoneOffset(std::string_view name, int64_t wall) {
  static const bool tz_ready = [] {
    tzset();
    return true;
  }();
  (void)tz_ready;
  constexpr int64_t kDay = 86400;
  const int64_t probes[] = {wall, wall - 91 * kDay, wall + 91 * kDay,
                            wall - 182 * kDay, wall + 182 * kDay};
  std::optional<int64_t> fallback;
  for (int64_t probe : probes) {
    time_t t = static_cast<time_t>(probe);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) continue;
    if (name != tm.tm_zone) continue;
    const int64_t offset = tm.tm_gmtoff;
    time_t instant = static_cast<time_t>(wall - offset);
    struct tm at {};
    if (localtime_r(&instant, &at) != nullptr && at.tm_zone != nullptr &&
        name == at.tm_zone) {
      return static_cast<int64_t>(at.tm_gmtoff);
    }
    if (!fallback) fallback = offset;
  }
  return fallback;
}

// Reads a signed-request date field by field.
class DateParser {
 public:
  explicit DateParser(std::string_view date) : date_(date), rest_(date) {}

  base::Result<int64_t> Parse() {
    if (!Name(kWeekdays)) return Fail("weekday name expected");
    if (!Spaces("weekday")) return error_;
    auto day = Number(2, 2);
    if (!day) return Fail("two-digit day of the month expected");
    if (!Spaces("day")) return error_;
    auto month = Name(kMonths);
    if (!month) return Fail("month name expected");
    if (!Spaces("month")) return error_;
    auto year = Number(4, 4);
    if (!year) return Fail("four-digit year expected");
    if (!Spaces("year")) return error_;
    auto hour = Number(1, 2);
    if (!hour) return Fail("hour expected");
    if (!Literal(':')) return Fail("\":\" expected after the hour");
    auto minute = Number(2, 2);
    if (!minute) return Fail("two-digit minute expected");
    if (!Literal(':')) return Fail("\":\" expected after the minute");
    auto second = Number(2, 2);
    if (!second) return Fail("two-digit second expected");
    if (!Spaces("time")) return error_;
    std::string_view zone = rest_;
    if (zone.empty()) return Fail("time zone expected");

    const int m = *month + 1;
    if (*day < 1 || *day > DaysInMonth(*year, m)) {
      return Fail("day out of range");
    }
    if (*hour > 23) return Fail("hour out of range");
    if (*minute > 59) return Fail("minute out of range");
    if (*second > 59) return Fail("second out of range");
    const int64_t wall = DaysFromCivil(*year, m, static_cast<int>(*day)) *
                             86400 +
                         *hour * 3600 + *minute * 60 + *second;
    auto offset = ZoneOffset(zone, wall);
    if (!offset) return error_;
    return wall - *offset;
  }

 private:
  // Records why the date does not fit.
  void SetError(std::string_view reason) {
    error_ = base::Error::New(
        base::Format("cannot parse date %q as %q: %s", date_, kLayout, reason));
  }
  base::Error Fail(std::string_view reason) {
    SetError(reason);
    return error_;
  }

  // The index of the three-letter name (any letter case) at the front.
  template <size_t N>
  std::optional<int> Name(const std::array<std::string_view, N>& names) {
    if (rest_.size() < 3) return std::nullopt;
    for (size_t i = 0; i < N; ++i) {
      if (base::EqualFoldASCII(rest_.substr(0, 3), names[i])) {
        rest_.remove_prefix(3);
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  // One or more spaces after the field `after`.
  bool Spaces(std::string_view after) {
    if (rest_.empty() || rest_.front() != ' ') {
      if (rest_.empty()) {
        SetError(base::Format("text ends after the %s", after));
      } else {
        SetError(base::Format("space expected after the %s, found %q", after,
                          rest_.substr(0, 1)));
      }
      return false;
    }
    while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // A decimal number of `min` to `max` digits.
  std::optional<int64_t> Number(size_t min, size_t max) {
    size_t n = 0;
    int64_t v = 0;
    while (n < max && n < rest_.size() && IsDigit(rest_[n])) {
      v = v * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min || (n < rest_.size() && IsDigit(rest_[n]))) {
      return std::nullopt;
    }
    rest_.remove_prefix(n);
    return v;
  }

  // The offset east of UTC, in seconds, of the zone abbreviation `zone`.
  std::optional<int64_t> ZoneOffset(std::string_view zone, int64_t wall) {
    if (zone == "UTC") return 0;
    if (zone.starts_with("GMT")) {
      std::string_view hours = zone.substr(3);
      if (hours.empty()) return 0;
      const char sign = hours.front();
      hours.remove_prefix(1);
      int64_t h = 0;
      bool ok = (sign == '+' || sign == '-') && !hours.empty() &&
                hours.size() <= 2;
      for (char c : hours) {
        ok = ok && IsDigit(c);
        h = h * 10 + (c - '0');
      }
      // 14 hours is the widest offset any place uses.
      if (!ok || h > 14) {
        SetError(base::Format("bad GMT offset %q", zone));
        return std::nullopt;
      }
      return (sign == '-' ? -h : h) * 3600;
    }
    bool letters = zone.size() >= 3 && zone.size() <= 5;
    for (char c : zone) letters = letters && IsLetter(c);
    // Some zones are abbreviated by their offset, "+04" or "-0330"; such a
    // name counts only when the local zone uses it, as taking an unknown
    // numeric name for UTC would silently misread the time.
    bool numeric = (zone.size() == 3 || zone.size() == 5) &&
                   (zone.front() == '+' || zone.front() == '-');
    for (char c : zone.substr(numeric ? 1 : 0)) numeric = numeric && IsDigit(c);
    if (!letters && !numeric) {
      SetError(base::Format("bad time zone abbreviation %q", zone));
      return std::nullopt;
    }
    if (auto local = LocalZoneOffset(zone, wall)) return local;
    if (numeric) {
      SetError(base::Format("unknown time zone %q", zone));
      return std::nullopt;
    }
    return 0;
  }

  std::string_view date_;
  std::string_view rest_;
  base::Error error_;
};

}  // namespace

base::Result<int64_t> ParseSignedRequestDate(std::string_view date) {
  return DateParser(date).Parse();
}

}  // namespace kestrum::hook
