// printf-style formatting: the printers of each kind of argument, quoting,
// and the escaping of control characters.
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/format_internal.h"
#include "base/strings.h"

namespace kestrum::base {
namespace {

constexpr std::string_view kNilAngle = "<nil>";
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";

bool HasWidth(const FormatSpec& fspec) { return fspec.width >= 0; }
bool HasPrecision(const FormatSpec& fspec) { return fspec.precision >= 0; }

void WritePadding(std::string& out, int n, bool zero) {
  if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

// Appends `s` padded to the width, which counts code points, not bytes.
void Pad(std::string& out, std::string_view s, const FormatSpec& fspec,
         bool zero) {
  if (fspec.width <= 0) {
    out.append(s);
    return;
  }
  int n = fspec.width - static_cast<int>(RuneCount(s));
  if (fspec.minus) {
    out.append(s);
    WritePadding(out, n, false);
  } else {
    WritePadding(out, n, zero);
    out.append(s);
  }
}

void Pad(std::string& out, std::string_view s, const FormatSpec& fspec) {
  Pad(out, s, fspec, fspec.zero);
}

// The first `precision` code points of `s` (all of it without a precision).
std::string_view Truncate(std::string_view s, const FormatSpec& fspec) {
  if (!HasPrecision(fspec)) return s;
  size_t at = 0;
  for (int n = 0; n < fspec.precision && at < s.size(); ++n) {
    at += static_cast<size_t>(DecodeRune(s.substr(at)).width);
  }
  return s.substr(0, at);
}

void AppendHexByte(std::string& out, const char* prefix, unsigned v,
                   int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kLowerDigits[(v >> shift) & 0xF]);
  }
}

// The length of the longest prefix of `s` that EscapeControls keeps as
// it is.
size_t PlainPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) return i;  // C0 or DEL
    DecodedRune d = DecodeRune(s.substr(i));
    bool invalid = d.rune == kRuneError && d.width == 1;
    if (invalid ? b <= 0x9F : d.rune <= 0x9F) return i;
    i += static_cast<size_t>(d.width);
  }
  return i;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote,
                       bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  // Control characters with a letter escape: \a \b \f \n \r \t \v.
  constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  size_t control =
      r < 0x80 ? kControls.find(static_cast<char>(r)) : std::string_view::npos;
  if (control != std::string_view::npos) {
    out.push_back('\\');
    out.push_back(kLetters[control]);
    return;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, "\\x", r, 2);
  } else if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    AppendHexByte(out, "\\u", kRuneError, 4);
  } else if (r < 0x10000) {
    AppendHexByte(out, "\\u", r, 4);
  } else {
    AppendHexByte(out, "\\U", r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  out.push_back('"');
}

// True when `s` can stand between back quotes unchanged: valid UTF-8 with no
// control characters other than tab, no back quote and no byte order mark.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.width));
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) {
      return false;
    }
  }
  return true;
}

// %q of a text: '#' prefers back quotes, '+' escapes all non-ASCII.
void FormatQuoted(std::string& out, std::string_view s,
                  const FormatSpec& fspec) {
  s = Truncate(s, fspec);
  std::string quoted;
  if (fspec.sharp && CanBackquote(s)) {
    quoted.append("`").append(s).append("`");
  } else {
    AppendQuoted(quoted, s, fspec.plus);
  }
  Pad(out, quoted, fspec);
}

// %x and %X of a text: two hex digits a byte; ' ' separates the bytes and
// '#' puts 0x before them (before each one under ' ').
void FormatHexBytes(std::string& out, std::string_view s, char verb,
                    const FormatSpec& fspec) {
  std::string_view digits = verb == 'X' ? kUpperDigits : kLowerDigits;
  size_t length = s.size();
  if (HasPrecision(fspec) && static_cast<size_t>(fspec.precision) < length) {
    length = static_cast<size_t>(fspec.precision);
  }
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    if (fspec.space && i > 0) hex.push_back(' ');
    if (fspec.sharp && (fspec.space || i == 0)) {
      hex.push_back('0');
      hex.push_back(digits[16]);
    }
    unsigned char b = static_cast<unsigned char>(s[i]);
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0xF]);
  }
  Pad(out, hex, fspec);
}

// Integers in any base: precision and zero padding give minimum digits,
// '#' adds the base prefix, '+' and ' ' a sign for non-negative values.
void FormatInteger(std::string& out, uint64_t u, bool is_signed, int base,
                   char verb, std::string_view digits, const FormatSpec& fspec) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = ~u + 1;
  int min_digits = 0;
  if (HasPrecision(fspec)) {
    min_digits = fspec.precision;
    // An explicit precision of 0 prints nothing for 0, only the padding.
    if (min_digits == 0 && u == 0) {
      WritePadding(out, fspec.width, false);
      return;
    }
  } else if (fspec.zero && HasWidth(fspec)) {
    min_digits = fspec.width;
    if (negative || fspec.plus || fspec.space) --min_digits;
  }
  std::string num;
  do {
    num.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(num.size()) < min_digits) num.push_back('0');
  // The text is built backwards: prefixes follow the digits here.
  if (fspec.sharp) {
    if (base == 2) {
      num.append("b0");
    } else if (base == 8 && num.back() != '0') {
      num.push_back('0');
    } else if (base == 16) {
      num.push_back(digits[16]);
      num.push_back('0');
    }
  }
  if (verb == 'O') num.append("o0");
  if (negative) {
    num.push_back('-');
  } else if (fspec.plus) {
    num.push_back('+');
  } else if (fspec.space) {
    num.push_back(' ');
  }
  std::string forward(num.rbegin(), num.rend());
  Pad(out, forward, fspec, false);
}

// The code point an integer names for %c, %q and %U.
char32_t RuneOf(uint64_t u) {
  return u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u);
}

void FormatUnicode(std::string& out, uint64_t u, const FormatSpec& fspec) {
  std::string hex;
  for (uint64_t rest = u;; rest >>= 4) {
    hex.insert(hex.begin(), kUpperDigits[rest & 0xF]);
    if (rest < 16) break;
  }
  int min_digits =
      HasPrecision(fspec) && fspec.precision > 4 ? fspec.precision : 4;
  if (static_cast<int>(hex.size()) < min_digits) {
    hex.insert(0, static_cast<size_t>(min_digits) - hex.size(), '0');
  }
  std::string text = "U+" + hex;
  char32_t r = RuneOf(u);
  if (fspec.sharp && u <= 0x10FFFF && IsPrintRune(r)) {
    text.append(" '");
    AppendRune(text, r);
    text.push_back('\'');
  }
  Pad(out, text, fspec, false);
}

void FormatRuneQuoted(std::string& out, uint64_t u, const FormatSpec& fspec) {
  char32_t r = RuneOf(u);
  if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
  std::string text = "'";
  if (fspec.sharp && IsPrintRune(r)) {
    AppendRune(text, r);
  } else {
    AppendEscapedRune(text, r, '\'', fspec.plus);
  }
  text.push_back('\'');
  Pad(out, text, fspec, false);
}

// Doubles: %v and %g without precision give the shortest form that reads
// back; the other verbs and precisions follow C's printf.
void FormatDouble(std::string& out, double v, char verb,
                  const FormatSpec& fspec) {
  std::string num;
  if (std::isnan(v)) {
    num = fspec.plus ? "+NaN" : fspec.space ? " NaN" : "NaN";
  } else if (std::isinf(v)) {
    num = v < 0 ? "-Inf" : (fspec.space && !fspec.plus) ? " Inf" : "+Inf";
  }
  if (!num.empty()) {
    // Padding with zeros would make these look like numbers.
    Pad(out, num, fspec, false);
    return;
  }
  bool shortest =
      !HasPrecision(fspec) && (verb == 'v' || verb == 'g' || verb == 'G');
  if (shortest) {
    num = FormatFloatShortest(v, 64);
    if (verb == 'G') {
      for (char& c : num) c = c == 'e' ? 'E' : c;
    }
  } else {
    char conv = verb == 'v' ? 'g' : verb == 'F' ? 'f' : verb;
    // Only %e and %f get here without a precision; theirs is 6.
    int precision = HasPrecision(fspec) ? fspec.precision : 6;
    const char fmt[] = {'%', '.', '*', conv, '\0'};
    int n = std::snprintf(nullptr, 0, fmt, precision, v);
    num.resize(static_cast<size_t>(n) + 1);
    std::snprintf(num.data(), num.size(), fmt, precision, v);
    num.resize(static_cast<size_t>(n));
  }
  if (num[0] != '-') {
    if (fspec.plus) {
      num.insert(num.begin(), '+');
    } else if (fspec.space) {
      num.insert(num.begin(), ' ');
    }
  }
  bool has_sign = num[0] == '-' || num[0] == '+' || num[0] == ' ';
  int len = static_cast<int>(num.size());
  if (has_sign && fspec.zero && fspec.width > len) {
    // Zeros go between the sign and the digits.
    out.push_back(num[0]);
    WritePadding(out, fspec.width - len, true);
    out.append(num, 1);
    return;
  }
  Pad(out, num, fspec);
}

// A text under `verb`; `sharp_v` is the '#' of %#v. False for verbs that do
// not apply to texts.
bool FormatText(std::string& out, std::string_view s, char verb,
                const FormatSpec& fspec, bool sharp_v) {
  switch (verb) {
    case 'v':
      if (sharp_v) {
        FormatSpec plain = fspec;
        plain.sharp = plain.plus = false;
        FormatQuoted(out, s, plain);
      } else {
        Pad(out, Truncate(s, fspec), fspec);
      }
      return true;
    case 's':
      Pad(out, Truncate(s, fspec), fspec);
      return true;
    case 'q':
      FormatQuoted(out, s, fspec);
      return true;
    case 'x':
    case 'X':
      FormatHexBytes(out, s, verb, fspec);
      return true;
    default:
      return false;
  }
}

// An integer under `verb`; false for verbs that do not apply to integers.
bool FormatNumber(std::string& out, uint64_t u, bool is_signed, char verb,
                  const FormatSpec& fspec, bool sharp_v) {
  switch (verb) {
    case 'v':
      if (sharp_v && !is_signed) {
        FormatSpec hex = fspec;
        hex.sharp = true;
        FormatInteger(out, u, false, 16, verb, kLowerDigits, hex);
      } else {
        FormatInteger(out, u, is_signed, 10, verb, kLowerDigits, fspec);
      }
      return true;
    case 'd':
      FormatInteger(out, u, is_signed, 10, verb, kLowerDigits, fspec);
      return true;
    case 'b':
      FormatInteger(out, u, is_signed, 2, verb, kLowerDigits, fspec);
      return true;
    case 'o':
    case 'O':
      FormatInteger(out, u, is_signed, 8, verb, kLowerDigits, fspec);
      return true;
    case 'x':
    case 'X':
      FormatInteger(out, u, is_signed, 16, verb,
                    verb == 'x' ? kLowerDigits : kUpperDigits, fspec);
      return true;
    case 'c': {
      std::string text;
      AppendRune(text, RuneOf(u));
      Pad(out, text, fspec, false);
      return true;
    }
    case 'q':
      FormatRuneQuoted(out, u, fspec);
      return true;
    case 'U':
      FormatUnicode(out, u, fspec);
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace internal {

void AppendBadVerb(std::string& out, std::string_view verb,
                   const FormatArg& arg) {
  out.append("%!").append(verb).push_back('(');
  std::string_view type = arg.TypeName();
  if (type == "<nil>") {
    out.append("<nil>");
  } else {
    out.append(type).push_back('=');
    arg.AppendTo(out, FormatSpec{});
  }
  out.push_back(')');
}

// Escapes the control characters in out[from:].
void EscapeControlsFrom(std::string& out, size_t from) {
  std::string_view tail = std::string_view(out).substr(from);
  size_t plain = PlainPrefix(tail);
  if (plain == tail.size()) return;
  std::string rest(tail.substr(plain));
  out.resize(from + plain);
  AppendEscapedControls(out, rest);
}

}  // namespace internal

std::string_view FormatArg::TypeName() const {
  switch (type_) {
    case Type::kString:
      return "string";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint";
    case Type::kBool:
      return "bool";
    case Type::kDouble:
      return "float64";
    case Type::kError:
      return static_cast<const Error*>(ptr_)->ok() ? kNilAngle : "error";
    case Type::kStrings:
      return "[]string";
    case Type::kRecord:
      return type_name_;
  }
  return "";
}

void FormatArg::AppendTo(std::string& out, const FormatSpec& fspec) const {
  char verb = fspec.verb;
  if (verb == 'T') {
    Pad(out, Truncate(TypeName(), fspec), fspec);
    return;
  }
  if (type_ == Type::kRecord) {
    record_fn_(ptr_, out, fspec);
    return;
  }
  // Under %v, '#' asks for a literal and '+' for field names; neither is
  // the '#' or '+' of the numeric verbs.
  bool sharp_v = verb == 'v' && fspec.sharp;
  FormatSpec flags = fspec;
  if (verb == 'v') flags.sharp = flags.plus = false;
  bool done = false;
  switch (type_) {
    case Type::kString:
      done = FormatText(out, str_, verb, flags, sharp_v);
      break;
    case Type::kInt:
      done = FormatNumber(out, static_cast<uint64_t>(int_), true, verb, flags,
                          sharp_v);
      break;
    case Type::kUint:
      done = FormatNumber(out, uint_, false, verb, flags, sharp_v);
      break;
    case Type::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, int_ ? "true" : "false", flags, false);
        done = true;
      }
      break;
    case Type::kDouble:
      if (std::string_view("vgGeEfF").find(verb) != std::string_view::npos) {
        FormatDouble(out, double_, verb, flags);
        done = true;
      }
      break;
    case Type::kError: {
      const Error& error = *static_cast<const Error*>(ptr_);
      if (error.ok()) {
        if (verb == 'v' || verb == 's') {
          Pad(out, kNilAngle, flags, false);
          done = true;
        }
      } else if (std::string_view("vsqxXw").find(verb) !=
                 std::string_view::npos) {
        // %w is accepted as %v so that wrapping formats print the message.
        done = FormatText(out, error.message(), verb == 'w' ? 'v' : verb, flags,
                          sharp_v);
      }
      break;
    }
    case Type::kStrings: {
      const auto& list = *static_cast<const std::vector<std::string>*>(ptr_);
      if (sharp_v) {
        out.append("[]string{");
        for (size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out.append(", ");
          AppendQuoted(out, list[i], false);
        }
        out.push_back('}');
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(' ');
        if (!FormatText(out, list[i], verb, flags, false)) {
          internal::AppendBadVerb(out, std::string_view(&verb, 1), FormatArg(list[i]));
        }
      }
      out.push_back(']');
      return;
    }
    case Type::kRecord:
      break;
  }
  if (!done) internal::AppendBadVerb(out, std::string_view(&verb, 1), *this);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, false);
  return out;
}

void AppendEscapedControls(std::string& out, std::string_view s) {
  while (!s.empty()) {
    size_t plain = PlainPrefix(s);
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    unsigned char b = static_cast<unsigned char>(s[0]);
    DecodedRune d = DecodeRune(s);
    if (b < 0x80 || d.width == 1) {
      AppendHexByte(out, "\\x", b, 2);
      s.remove_prefix(1);
    } else {
      AppendHexByte(out, "\\u", d.rune, 4);
      s.remove_prefix(static_cast<size_t>(d.width));
    }
  }
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  AppendEscapedControls(out, s);
  return out;
}

}  // namespace kestrum::base
