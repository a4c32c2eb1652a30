// What one connection may cost: time limits for each phase and the largest
// request body.
#ifndef KESTRUM_HTTP_LIMITS_H_
#define KESTRUM_HTTP_LIMITS_H_

#include <chrono>
#include <cstdint>

#include "base/duration.h"

namespace kestrum::http {

// What one connection may cost in time and body size; 0 lifts a limit. A
// connection that runs out of time is closed (after a 408 answer when part
// of a request head had come); a body over the limit is answered 413.
struct ConnectionLimits {
  // From the connection's start (after any TLS handshake), or from the
  // first byte of a later request, to the end of the request head.
  base::Duration read_header_timeout = std::chrono::seconds(60);
  // Waiting for more of a body, from the last progress.
  base::Duration read_timeout = std::chrono::seconds(60);
  // Sending without progress.
  base::Duration write_timeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  base::Duration idle_timeout = std::chrono::seconds(75);
  base::Duration tls_handshake_timeout = std::chrono::seconds(30);
  // Bytes of a request body; a larger Content-Length is refused before any
  // of it is read, a chunked body when it grows past.
  int64_t max_request_body = int64_t{64} << 20;
};

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_LIMITS_H_
