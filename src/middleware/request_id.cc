// The request-identifier middleware.
#include "middleware/request_id.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "base/file.h"
#include "base/hex.h"

namespace kestrum::middleware {

RequestIDOption UseXRequestIDHeaderOption(bool use) {
  return [use](RequestIDOptions& o) -> RequestIDOptions& {
    o.useXRequestID = use;
    return o;
  };
}

RequestIDOption XRequestIDLimitOption(int64_t limit) {
  return [limit](RequestIDOptions& o) -> RequestIDOptions& {
    o.requestIDLimit = limit;
    return o;
  };
}

RequestIDOptions newRequestIDOptions(const std::vector<RequestIDOption>& opts) {
  RequestIDOptions options;
  for (const auto& opt : opts) opt(options);
  return options;
}

namespace {

// Random bytes drawn from the system a batch at a time, per thread: an ID
// takes three of them, and a system call for each request would cost more
// than the rest of making the ID.
struct RandomPool {
  unsigned char bytes[255];
  size_t used = sizeof bytes;
};

}  // namespace

base::Result<std::string> NewRequestID() {
  // The ID is the hex of a version-4 UUID's first three bytes, which the
  // version and variant bits (bytes 6 and 8) never reach.
  constexpr size_t kIDBytes = 3;
  thread_local RandomPool pool;
  if (pool.used + kIDBytes > sizeof pool.bytes) {
    size_t got = 0;
    while (got < sizeof pool.bytes) {
      ssize_t n = getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::OSError("getrandom", errno, base::ErrnoForm::kSystem);
      }
      got += static_cast<size_t>(n);
    }
    pool.used = 0;
  }
  const auto* id = reinterpret_cast<const char*>(pool.bytes + pool.used);
  pool.used += kIDBytes;
  return base::HexEncode(std::string_view(id, kIDBytes));
}

http::Middleware RequestID(const std::vector<RequestIDOption>& opts) {
  RequestIDOptions options = newRequestIDOptions(opts);
  return [options](http::Handler next) -> http::Handler {
    return [options, next = std::move(next)](
               http::ResponseWriter& w,
               http::HttpRequest& r) -> boost::asio::awaitable<void> {
      std::string id;
      if (options.UseRequestID()) {
        id = std::string(http::FirstHeader(r.headers, "X-Request-Id"));
        if (options.requestIDLimit > 0 &&
            id.size() > static_cast<uint64_t>(options.requestIDLimit)) {
          id.resize(static_cast<size_t>(options.requestIDLimit));
        }
      }
      if (id.empty()) {
        base::Result<std::string> fresh = NewRequestID();
        if (!fresh.ok()) {
          // Nothing can identify the request; it goes no further.
          throw std::runtime_error(fresh.error().message());
        }
        id = std::move(*fresh);
      }
      const std::string* outer = r.context.request_id;
      r.context.request_id = &id;
      co_await next(w, r);
      r.context.request_id = outer;
    };
  };
}

std::string GetReqID(const http::Context& context) {
  return context.request_id ? *context.request_id : std::string();
}

}  // namespace kestrum::middleware
