// Panic recovery at the request boundary.
#include "middleware/recovery.h"

#include <exception>

#include "base/format.h"
#include "base/log.h"

namespace kestrum::middleware {

request::Middleware Recoverer() {
  return [](request::Handler next) -> request::Handler {
    return [next = std::move(next)](
               request::ResponseWriter& w,
               request::HttpRequest& r) -> boost::asio::awaitable<void> {
      std::string value;
      bool panicked = false;
      try {
        co_await next(w, r);
      } catch (const std::exception& e) {
        panicked = true;
        value = e.what();
      } catch (...) {  // the request boundary: nothing may escape it
        panicked = true;
        value = "unknown exception";
      }
      if (!panicked) co_return;
      base::Sink::Stderr()->Write(base::Format("Panic: %+v\n", value));
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.WriteHeader(500);
      w.Write("Internal Server Error\n");
    };
  };
}

}  // namespace kestrum::middleware
