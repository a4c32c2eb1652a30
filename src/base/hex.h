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

// Percent-decodes `in` into *out, reading "+" as a space when
// `plus_is_space` (form and query encoding). Returns std::string_view::npos,
// or the offset of the first "%" that is not followed by two hex digits (*out
// then holds what came before it).
size_t PercentDecode(std::string_view in, bool plus_is_space,
                     std::string* out);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_HEX_H_
