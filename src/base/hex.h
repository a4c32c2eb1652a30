// Hexadecimal digits: reading one and writing bytes in lower case.
#ifndef KESTRUM_BASE_HEX_H_
#define KESTRUM_BASE_HEX_H_

#include <string>
#include <string_view>

namespace kestrum::base {

// The value of hex digit `c` (either case), or -1 when `c` is none.
int HexDigitValue(char c);

// Appends the two lower-case hex digits of `byte`.
void AppendHexByte(std::string& out, unsigned char byte);

// `data` as lower-case hex, two digits a byte.
std::string HexEncode(std::string_view data);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_HEX_H_
