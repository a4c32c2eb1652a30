// Hexadecimal digits.
#include "base/hex.h"

namespace kestrum::base {

namespace {

// Indexed by a nibble, 0 to 15, so every encoded byte comes out in lower case.
constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any other char gives -1, including bytes with the high bit set.
  return -1;
}

void AppendHexByte(std::string& out, unsigned char byte) {
  out.push_back(kLowerHex[byte >> 4]);
  out.push_back(kLowerHex[byte & 0x0f]);
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) AppendHexByte(out, c);
  return out;
}

size_t PercentDecode(std::string_view in, bool plus_is_space,
                     std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else if (c != '%') {
      out->push_back(c);
    } else {
      // Each digit is checked against the end before it is read, so a "%" in the last two places
      // gives -1: for "ab%4", lo is -1, 2 is returned and *out holds "ab".
      int hi = i + 1 < in.size() ? HexDigitValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? HexDigitValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return i;
      out->push_back(static_cast<char>(hi * 16 + lo));
      // With the loop's ++i, this consumes all three characters of the escape.
      i += 2;
    }
  }
  return std::string_view::npos;
}

}  // namespace kestrum::base
