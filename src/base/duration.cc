// Go-style duration text: parsing and formatting.
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace kestrum::base {
namespace {

// A unit name as it appears in duration text, with its length in nanoseconds.
struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Names are matched exactly, and kUnits[5] must stay "s" because a bare number takes its unit from
// that slot; both micro sign spellings mean microseconds.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 MICRO SIGN
    {"\xce\xbcs", 1000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", uint64_t{60} * 1000 * 1000 * 1000},
    {"h", uint64_t{3600} * 1000 * 1000 * 1000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits into *value; false on overflow past `limit`.
bool LeadingInt(std::string_view& s, uint64_t limit, uint64_t* value,
                bool* any) {
  *value = 0;
  *any = false;
  while (!s.empty() && IsDigit(s.front())) {
    uint64_t digit = static_cast<uint64_t>(s.front() - '0');
    // Tests value * 10 + digit <= limit without overflowing: at value 922337203685477580 under
    // kMax, digit 7 passes and digit 8 fails.
    if (*value > (limit - digit) / 10) return false;
    *value = *value * 10 + digit;
    *any = true;
    s.remove_prefix(1);
  }
  return true;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  const Error invalid = Error::New("invalid duration " + quoted);
  // Magnitudes are summed unsigned up to the largest int64_t, so the most negative int64_t cannot
  // be written.
  constexpr uint64_t kMax =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid;
  // A bare number is a count of seconds.
  bool bare = s.find_first_not_of("0123456789.") == std::string_view::npos;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s.front()) && s.front() != '.') return invalid;
    uint64_t whole = 0;
    bool had_whole = false;
    if (!LeadingInt(s, kMax, &whole, &had_whole)) return invalid;
    // The fraction keeps as many digits as fit; the rest only have to be
    // digits.
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s.front())) {
        had_frac = true;
        // Keeps a digit only while scale * 10 and frac * 10 + 9 stay within kMax, so at most 18
        // fraction digits count; later ones are dropped, which truncates.
        if (scale <= kMax / 10 && frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s.front() - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    if (!had_whole && !had_frac) return invalid;

    uint64_t unit = 0;
    if (bare) {
      unit = kUnits[5].nanos;
    } else {
      size_t end = 0;
      while (end < s.size() && s[end] != '.' && !IsDigit(s[end])) ++end;
      std::string_view name = s.substr(0, end);
      if (name.empty()) return invalid;
      for (const Unit& u : kUnits) {
        if (u.name == name) unit = u.nanos;
      }
      if (unit == 0) {
        return Error::New("unknown unit \"" + std::string(name) +
                          "\" in duration " + quoted);
      }
      s.remove_prefix(end);
    }
    // In hours, whole may reach kMax / 3600000000000 = 2562047, so "9999999999h" fails here.
    if (whole > kMax / unit) return invalid;
    uint64_t value = whole * unit;
    // Example "1.5s": frac 5, scale 10 and unit 1000000000 give part 500000000 and value
    // 1500000000. Since whole * unit <= kMax and frac < scale keeps part below unit, the sum
    // cannot wrap before the check below.
    if (frac > 0) {
      // frac/scale of a unit, in nanoseconds, without overflowing.
      long double part = static_cast<long double>(frac) *
                         static_cast<long double>(unit) /
                         static_cast<long double>(scale);
      value += static_cast<uint64_t>(part);
      if (value > kMax) return invalid;
    }
    // "2562047h47m16.854775807s" sums to exactly kMax; one more nanosecond fails here.
    if (total > kMax - value) return invalid;
    total += value;
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return Duration(negative ? -signed_total : signed_total);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The magnitude of the smallest value does not fit int64_t.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n)
                        : static_cast<uint64_t>(n);
  // Appends v / 10^prec with trailing fraction zeros dropped.
  auto fixed = [](uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    // Peels digits from the right; print turns on at the first nonzero one, so trailing zeros drop
    // and inner ones stay: fixed(1500000000, 9) gives "1.5" and fixed(10000, 3) gives "10".
    for (int i = 0; i < prec; ++i) {
      char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) frac.insert(frac.begin(), digit);
      v /= 10;
    }
    std::string out = std::to_string(v);
    if (!frac.empty()) out += "." + frac;
    return out;
  };
  std::string out;
  if (u < 1000 * 1000 * 1000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000 * 1000) {
      // The micro sign is the UTF-8 spelling of the table's third entry, so ParseDuration reads it
      // back.
      out = fixed(u, 3) + "\xc2\xb5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    // Seconds are always written once the value reaches a second, so 60s is "1m0s" and 100h is
    // "100h0m0s"; hours are never carried into a larger unit.
    std::string secs = fixed(u % (uint64_t{60} * 1000 * 1000 * 1000), 9) + "s";
    uint64_t minutes = u / (uint64_t{60} * 1000 * 1000 * 1000);
    if (minutes == 0) {
      out = secs;
    } else {
      std::string mins = std::to_string(minutes % 60) + "m";
      out = (minutes >= 60 ? std::to_string(minutes / 60) + "h" : "") + mins +
            secs;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace kestrum::base
