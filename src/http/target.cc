// Request-target parsing and the version check of the request line.
#include "http/target.h"

#include <cctype>

#include "base/hex.h"

namespace kestrum::http {

// Absolute targets have their scheme checked and the host cut out of `rest`; origin and absolute
// targets then share the path/query split and the percent-decoding.
bool ParseTarget(std::string_view target, std::string* path,
                 std::string* query, std::string* host) {
  std::string_view rest = target;
  // The asterisk form returns at once with path "*", leaving query and host as the caller passed
  // them.
  if (rest == "*") {
    path->assign(1, '*');
    return true;
  }
  if (rest.empty()) return false;
  // A target not starting with "/" must have a non-empty scheme of letters, digits, "+", "-" or
  // "." before "://"; "p/relative" has no "://" and fails.
  if (rest.front() != '/') {
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : rest.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' &&
          c != '-' && c != '.') {
        return false;
      }
    }
    rest.remove_prefix(scheme_end + 3);
    size_t host_end = rest.find_first_of("/?");
    *host = std::string(rest.substr(0, host_end));
    if (size_t at = host->rfind('@'); at != std::string::npos) {
      host->erase(0, at + 1);
    }
    rest = host_end == std::string_view::npos ? std::string_view()
                                              : rest.substr(host_end);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  // The query is written only when a "?" is present; otherwise it keeps the caller's value.
  if (q != std::string_view::npos) *query = std::string(rest.substr(q + 1));
  // "+" stays as it is in a path.
  return base::PercentDecode(raw_path, false, path) == std::string_view::npos;
}

bool OtherMajorVersion(std::string_view data) {
  // Only the first line counts; without a CRLF the whole of `data` is taken as the line.
  std::string_view line = data.substr(0, data.find("\r\n"));
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The version must be exactly eight characters "HTTP/d.d", so "HTTP/11.0" gives false, while a
  // major digit of 0 or 2 to 9 gives true.
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) &&
         v[6] == '.' && digit(v[7]) && v[5] != '1';
}

}  // namespace kestrum::http
