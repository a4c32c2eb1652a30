// Routing: path cleaning, the two routes and their patterns.
#ifndef KESTRUM_HTTP_ROUTER_H_
#define KESTRUM_HTTP_ROUTER_H_

#include <string>
#include <string_view>

#include "http/handler.h"

namespace kestrum::http {

// "" for an empty prefix, else "/" + prefix as given.
std::string makeBaseURL(std::string_view prefix);
// The base followed by "/{id:.*}": the hook route's pattern.
std::string makeRoutePattern(std::string_view prefix);
// The base followed by "/{id}": the form shown in the serving line.
std::string makeHumanPattern(std::string_view prefix);

// Cleans a decoded path: "/" for an empty path, a leading "/" added,
// repeated slashes collapsed, "." dropped, ".." resolved without going
// above the root, a trailing slash kept (the root aside).
std::string CleanURLPath(std::string_view path);

// Escapes a decoded path for use in a URL: unreserved characters and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// The router: answers unclean paths with 301 and unknown paths with 404
// itself; hands "/" to `root` and the hook route to `hook`, each wrapped in
// the middleware chain. The route variable "id" is set for the hook route.
class Router {
 public:
  Router(std::string_view url_prefix, Handler root,
         Handler hook);

  boost::asio::awaitable<void> Serve(ResponseWriter& w,
                                     HttpRequest& r) const;

 private:
  std::string hook_base_;  // base + "/"
  Handler root_;
  Handler hook_;
};

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_ROUTER_H_
