// JSON strings, escaped.
#include "base/json_string.h"

#include "base/strings.h"

namespace kestrum::base {
namespace {

// Always four digits; callers pass only values up to 0xFFFF (ASCII bytes, 0xFFFD, U+0080..U+009F,
// U+2028 and U+2029).
void AppendUnicodeEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s,
                      JSONStringStyle style) {
  // The ASCII bytes written as they are.
  auto plain = [&style](unsigned char c) {
    // No byte from 0x80 up is plain, so every multi-byte sequence goes through DecodeRune below;
    // DEL passes this test and is settled by the style.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    if (c == 0x7F) return !style.escape_del_and_c1;
    return !(style.html_safe && (c == '<' || c == '>' || c == '&'));
  };
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      // The common case: a run of plain ASCII in one append.
      size_t end = i + 1;
      // The run stops at the first byte this style does not write raw: "ab\"" appends "ab" in one
      // call, then escapes the quote.
      while (end < s.size() && plain(static_cast<unsigned char>(s[end]))) {
        ++end;
      }
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);  // other controls, DEL, < > &
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // Only a one-byte error is replaced; stepping one byte lets the next byte begin a fresh
    // decode.
    if (r.rune == kRuneError && r.width <= 1) {
      // An invalid byte: valid JSON must be valid UTF-8.
      AppendUnicodeEscape(out, 0xFFFD);
      i += 1;
      continue;
    }
    // C1 controls arrive as two-byte UTF-8, such as C2 85 for U+0085, so they are caught here
    // rather than in the ASCII switch.
    if ((style.escape_del_and_c1 && r.rune >= 0x80 && r.rune <= 0x9F) ||
        r.rune == 0x2028 || r.rune == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(r.rune));
    } else {
      // A valid sequence is copied as its original bytes.
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  out.push_back('"');
}

}  // namespace kestrum::base
