// Hexadecimal digits.
#include "base/hex.h"

namespace kestrum::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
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

}  // namespace kestrum::base
