// Text helpers: ASCII case and trimming, splitting, number parsing and
// printing, UTF-8 decoding.
#include "base/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/error.h"
#include "base/hex.h"

namespace kestrum::base {
namespace {

// Byte-level text routines built on two pieces: the white-space set below, used by TrimSpace and
// Fields, and DecodeRune, which Split with an empty separator, ValidUTF8 and RuneCount use to step
// one UTF-8 sequence at a time. Trims and Fields return views into their input, while the rest
// build new strings. AppendRune is the encoder matching DecodeRune.
constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

bool IsASCIISpace(char c) {
  return kASCIISpace.find(c) != std::string_view::npos;
}


}  // namespace

std::string_view TrimSpace(std::string_view s) { return Trim(s, kASCIISpace); }

// If every byte is cut, s.substr(s.size()) keeps the empty view inside `s`; TrimLeft("xxaxbxx",
// "x") finds 'a' at 2 and returns "axbxx".
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t start = s.find_first_not_of(cutset);
  return start == std::string_view::npos ? s.substr(s.size()) : s.substr(start);
}

// `last` indexes the final kept byte, hence the +1: TrimRight("xxaxbxx", "x") has last 4 and
// returns "xxaxb".
std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t last = s.find_last_not_of(cutset);
  return last == std::string_view::npos ? s.substr(0, 0)
                                        : s.substr(0, last + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Lowers only an upper-case letter followed by a lower-case one, so "I/O error" ('/' second) and a
// one-byte "A" stay.
std::string LowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' &&
      text[1] <= 'z') {
    text[0] = LowerASCII(text[0]);
  }
  return text;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> pieces;
  // DecodeRune gives a width of at least 1 for non-empty input, so this loop ends; an empty `s`
  // yields no pieces.
  if (sep.empty()) {
    while (!s.empty()) {
      size_t width = static_cast<size_t>(DecodeRune(s).width);
      pieces.emplace_back(s.substr(0, width));
      s.remove_prefix(width);
    }
    return pieces;
  }
  // For the last piece find returns npos and substr(0, npos) takes the rest, so pieces outnumber
  // separators by one: "a,,b," gives "a", "", "b", "".
  while (true) {
    size_t at = s.find(sep);
    pieces.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return pieces;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsASCIISpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsASCIISpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

std::string Join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

Result<int64_t> ParseInt64(std::string_view s) {
  const Error syntax_error = Error::New("parse error");
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax_error;
  int base = 10;
  // With a digit after 0x, 0b or 0o the two-byte prefix goes; otherwise the lone 0 is the octal
  // prefix, leaving "" for "0" (value 0) and "17" for "017" (15).
  if (s[0] == '0') {
    // A prefix needs at least one digit behind it; "0x" alone is octal "x",
    // which fails below as bad syntax, and "0" alone is plain zero.
    char kind = s.size() >= 3 ? LowerASCII(s[1]) : '\0';
    if (kind == 'x' || kind == 'b' || kind == 'o') {
      base = kind == 'x' ? 16 : kind == 'b' ? 2 : 8;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Every digit is checked before any is summed, so a bad character reports "parse error" even
  // after digits that would overflow.
  for (char c : s) {
    if (int d = HexDigitValue(c); d < 0 || d >= base) return syntax_error;
  }
  // Accumulate the magnitude; -2^63 is the one value whose magnitude does
  // not fit the positive range.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) +
      (negative ? 1 : 0);
  uint64_t magnitude = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(HexDigitValue(c));
    // Rejects before magnitude*base+digit can pass limit. Decimal, positive: before the last digit
    // magnitude is 922337203685477580; (limit-7)/10 equals that, so 7 passes, while (limit-8)/10
    // is one less, so 8 fails.
    if (magnitude > (limit - digit) / static_cast<uint64_t>(base)) {
      return Error::New("value out of range");
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // Negate in unsigned arithmetic so that 2^63 maps onto INT64_MIN.
  return static_cast<int64_t>(~magnitude + 1);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return Error::New("parse error");
}

std::string FormatFloatShortest(double v, int bits, int exponent_limit) {
  if (std::isnan(v)) return "NaN";
  // Past FLT_MAX plus half an ulp a double rounds to infinity as a float;
  // converting such a double with a cast would be undefined.
  constexpr double kFloatOverflow = 0x1.ffffffp+127;
  if (std::isinf(v) || (bits == 32 && std::fabs(v) >= kFloatOverflow)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  // Scientific form gives the shortest digits and the exponent apart:
  // [-]d[.ddd]e(+|-)XX.
  char buf[64];
  std::to_chars_result res =
      bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof(buf), v,
                                 std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not take a leading '+', so "+02" is trimmed to "02" before reading.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // 0.00001 arrives as digits "1" at exponent -5 and prints "1e-05".
  if (exp < -4 || exp >= exponent_limit) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int abs_exp = exp < 0 ? -exp : exp;
    if (abs_exp < 10) out.push_back('0');
    out.append(std::to_string(abs_exp));
    return out;
  }
  // Exponents -4 to -1 put -exp-1 zeros after "0.": digits "12" at -4 give "0.00012".
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  // The first exp+1 digits are the integer part, zero-padded if short: "123456" at exponent 2
  // gives "123.456", and "1" at 20 gives 1 and twenty zeros.
  size_t int_digits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out.append(digits);
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
  return out;
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid = {kRuneError, 1};
  // The length of the sequence and the allowed range of its second byte,
  // which excludes overlong forms, surrogates and values past U+10FFFF.
  int len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // Other lead bytes, such as continuation bytes and the overlong leads 0xC0 and 0xC1, take the
  // final branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A short sequence or a bad later byte also fails with width 1, so callers resume at the next
  // byte.
  if (s.size() < static_cast<size_t>(len)) return kInvalid;
  if (byte(1) < lo || byte(1) > hi) return kInvalid;
  for (int i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return kInvalid;
  }
  // The mask keeps the lead byte's payload bits (0x1F, 0x0F, 0x07 for lengths 2 to 4): C3 A9 gives
  // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t r = b0 & (0xFF >> (len + 1));
  for (int i = 1; i < len; ++i) r = (r << 6) | (byte(i) & 0x3F);
  return {r, len};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Only width 1 marks a failure; an encoded U+FFFD decodes to kRuneError with width 3 and is
    // valid.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    // Each step consumes at least one byte, so each invalid byte counts once.
    s.remove_prefix(static_cast<size_t>(DecodeRune(s).width));
    ++n;
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  // For 0xE9 the two-byte branch emits 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace kestrum::base
