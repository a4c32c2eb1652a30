// JSON strings: any bytes written as one valid JSON string.
#ifndef KESTRUM_BASE_JSON_STRING_H_
#define KESTRUM_BASE_JSON_STRING_H_

#include <string>
#include <string_view>

namespace kestrum::base {

// What AppendJSONString escapes beyond what JSON requires.
struct JSONStringStyle {
  // DEL and the C1 controls (U+0080..U+009F) as \u escapes, so that they
  // never reach a terminal raw; else written as they are.
  bool escape_del_and_c1 = true;
  // <, > and & as \u003c, \u003e and \u0026, so that the text can sit
  // inside HTML unchanged.
  bool html_safe = false;
};

// Appends `s` to `out` as a JSON string, quotes included. Quotes and
// backslashes are escaped, every C0 control becomes a \u escape (\n, \r,
// \t by their short forms), as do U+2028 and U+2029 (they end a line in
// JavaScript), and what `style` asks for; each byte that is not part of
// valid UTF-8 becomes \ufffd. The result is valid JSON whatever `s` holds.
void AppendJSONString(std::string& out, std::string_view s,
                      JSONStringStyle style = {});

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_JSON_STRING_H_
