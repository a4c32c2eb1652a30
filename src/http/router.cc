// Routing: path cleaning, the two routes and their patterns.
#include "http/router.h"

#include <vector>

namespace kestrum::http {

// The prefix is used as given. A leading slash is not stripped, so "/hooks" gives "//hooks".
std::string makeBaseURL(std::string_view prefix) {
  if (prefix.empty()) return "";
  return "/" + std::string(prefix);
}

std::string makeRoutePattern(std::string_view prefix) {
  return makeBaseURL(prefix) + "/{id:.*}";
}

std::string makeHumanPattern(std::string_view prefix) {
  return makeBaseURL(prefix) + "/{id}";
}

// Trace: "/a/b/../" pushes a and b, ".." pops b, the join gives "/a", and the trailing slash gives
// "/a/".
std::string CleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  // Walk the segments of the rooted path, keeping a stack of the ones that
  // survive "." and "..".
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view seg = path.substr(start, i - start);
    // Empty segments come from repeated or leading slashes, so "//a///b//" keeps only a and b.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." at the root is ignored, so "/../../a" cleans to "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  // The reserve allows one byte more than the input for a leading slash that may be added, as for
  // "a".
  out.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  // When no segment survives, the result is the root without an extra slash, so "/./" gives "/".
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each unkept byte becomes %XX with upper-case hex. The UTF-8 bytes of é give "%C3%A9", and
      // '?' and '#' are escaped so they cannot start a query or fragment.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// With prefix "hooks" the base is "/hooks/". With an empty prefix it is "/", so after the root
// check every other path reaches the hook.
Router::Router(std::string_view url_prefix, Handler root,
               Handler hook)
    : hook_base_(makeBaseURL(url_prefix) + "/"),
      root_(std::move(root)),
      hook_(std::move(hook)) {}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w,
                                           HttpRequest& r) const {
  std::string clean = CleanURLPath(r.path);
  // Any path that cleaning changes is answered with a 301 to the cleaned form instead of being
  // routed.
  if (clean != r.path) {
    // Keep the scheme and host of an absolute request target.
    std::string location;
    if (size_t scheme = r.target.find("://");
        scheme != std::string::npos && r.target.front() != '/') {
      size_t path_start = r.target.find_first_of("/?", scheme + 3);
      location = r.target.substr(0, path_start);
    }
    location += EscapePath(clean);
    // The raw query is carried over unchanged.
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.SetHeader("Location", location);
    w.WriteHeader(301);
    co_return;
  }
  if (r.path == "/") {
    co_await root_(w, r);
    co_return;
  }
  // The id is everything after the base. It may contain slashes, matching "{id:.*}", and may be
  // empty, as for "/hooks/".
  if (r.path.starts_with(hook_base_)) {
    std::string_view id = std::string_view(r.path).substr(hook_base_.size());
    // An id containing a newline is not routed and falls through to the 404.
    if (id.find('\n') == std::string_view::npos) {
      r.route_vars["id"] = std::string(id);
      co_await hook_(w, r);
      co_return;
    }
  }
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace kestrum::http
