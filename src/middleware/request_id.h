// The request-identifier middleware: gives every routed request its ID.
#ifndef KESTRUM_MIDDLEWARE_REQUEST_ID_H_
#define KESTRUM_MIDDLEWARE_REQUEST_ID_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "http/handler.h"

namespace kestrum::middleware {

struct RequestIDOptions {
  bool useXRequestID = false;
  int64_t requestIDLimit = 0;  // > 0: cut a header ID to this many bytes

  bool UseRequestID() const { return useXRequestID; }
};

using RequestIDOption = std::function<RequestIDOptions&(RequestIDOptions&)>;

RequestIDOption UseXRequestIDHeaderOption(bool use);
RequestIDOption XRequestIDLimitOption(int64_t limit);
// Both fields at their defaults, then the options applied in order.
RequestIDOptions newRequestIDOptions(const std::vector<RequestIDOption>& opts);

// The middleware. With useXRequestID the first X-Request-Id header value is
// the ID (cut to the limit); otherwise, or when it is empty, a generated
// one. A failing random source abandons the request (the connection closes
// without an answer).
http::Middleware RequestID(const std::vector<RequestIDOption>& opts);

// The request ID in `context`; empty when there is none.
std::string GetReqID(const http::Context& context);

// Six lower-case hex digits: the start of a fresh version-4 UUID drawn from
// the system's cryptographic random source.
base::Result<std::string> NewRequestID();

}  // namespace kestrum::middleware

#endif  // KESTRUM_MIDDLEWARE_REQUEST_ID_H_
