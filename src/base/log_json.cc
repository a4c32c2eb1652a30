// JSON strings and time stamps for the process log's JSON form.
#include "base/log_json.h"

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace kestrum::base {
namespace {

void AppendUnicodeEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      // The common case: a run of plain ASCII in one append.
      size_t end = i + 1;
      while (end < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[end]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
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
          AppendUnicodeEscape(out, c);  // the other C0 controls, DEL
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.width <= 1) {
      // An invalid byte: valid JSON must be valid UTF-8.
      AppendUnicodeEscape(out, 0xFFFD);
      i += 1;
      continue;
    }
    // C1 controls would drive an 8-bit terminal, and U+2028/U+2029 end a
    // line for JavaScript readers: escaped like the C0 controls.
    if ((r.rune >= 0x80 && r.rune <= 0x9F) || r.rune == 0x2028 ||
        r.rune == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(r.rune));
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  out.push_back('"');
}

void AppendRFC3339Millis(std::string& out, const struct tm& local, int millis) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec, millis);
  if (n > 0) out.append(text, static_cast<size_t>(n));
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset) / 60;
  n = std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 60,
                    offset % 60);
  if (n > 0) out.append(text, static_cast<size_t>(n));
}

}  // namespace kestrum::base
