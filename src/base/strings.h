// Text helpers: ASCII case and trimming, splitting, number parsing and
// printing, UTF-8 decoding and canonical header names.
#ifndef KESTRUM_BASE_STRINGS_H_
#define KESTRUM_BASE_STRINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrum::base {

// `s` without leading and trailing ASCII white space (\t \n \v \f \r space).
std::string_view TrimSpace(std::string_view s);
// `s` without the leading / trailing / leading and trailing bytes that occur
// in `cutset`.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// Copies with ASCII letters mapped to lower / upper case; other bytes kept.
// `c` with an ASCII letter in the other case; every other byte as it is.
inline char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
inline char UpperASCII(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// `text` with its first letter lowered for use inside a sentence, unless
// it begins an initialism: "Killed" -> "killed", "I/O error" stays.
std::string LowerFirst(std::string text);
// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The pieces of `s` between occurrences of `sep`, empty pieces included:
// Split("", ",") is {""}, Split("a,,b", ",") is {"a", "", "b"}. An empty
// `sep` splits into single UTF-8 sequences (invalid bytes one by one).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The runs of non-white-space bytes of `s`; views into `s`.
std::vector<std::string_view> Fields(std::string_view s);
// The pieces with `sep` between neighbours.
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);

// A signed 64-bit integer as written on a command line: an optional sign,
// then decimal digits, hex after 0x/0X, binary after 0b/0B, octal after
// 0o/0O or after a leading 0. Fails with a generic Error "parse error" on bad
// syntax and "value out of range" when the value does not fit.
Result<int64_t> ParseInt64(std::string_view s);
// 1 t T TRUE true True are true; 0 f F FALSE false False are false; anything
// else fails with a generic Error "parse error".
Result<bool> ParseBool(std::string_view s);

// The shortest decimal text that reads back as the same float (bits 32) or
// double (bits 64): plain decimal when the decimal exponent is in
// [-4, exponent_limit), else d.ddde+XX with at least two exponent digits.
// The special values (and, for 32 bits, doubles beyond the float range) are
// "NaN", "+Inf" and "-Inf".
std::string FormatFloatShortest(double v, int bits, int exponent_limit = 21);

// The replacement character that invalid UTF-8 decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

// One code point decoded from the front of a text.
struct DecodedRune {
  char32_t rune;  // kRuneError for invalid input
  int width;      // bytes consumed: 1 for an invalid byte, 0 for empty input
};
// Decodes the first UTF-8 sequence of `s`. Overlong forms, surrogates and
// values above U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view s);
// True when all of `s` is valid UTF-8.
bool ValidUTF8(std::string_view s);
// The number of code points in `s`, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Appends the UTF-8 form of `r`; invalid code points become U+FFFD.
void AppendRune(std::string& out, char32_t r);
// True for the code points shown as they are when quoting: letters, marks,
// numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_STRINGS_H_
