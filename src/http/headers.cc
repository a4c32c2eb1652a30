// Header names and lookups.
#include "http/headers.h"

#include "base/strings.h"

namespace kestrum::http {
namespace {

// The bytes an HTTP header name (an RFC 7230 token) may hold.
bool IsTokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  // The view holds only the 15 listed marks, not the literal's terminating NUL, so byte 0 is never
  // a token byte.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string_view FirstHeader(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(name);
  // A name that is present with an empty value list gives the same empty view as an absent name.
  if (it == headers.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // Every byte is checked before any is changed, so a name with a non-token byte comes back
    // whole rather than half converted.
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::UpperASCII(c) : base::LowerASCII(c);
    // The flag follows the byte just written, so only the byte after each '-' is upper-cased:
    // "a--b" gives "A--B".
    upper = c == '-';
  }
  return out;
}

}  // namespace kestrum::http
