// The HTTP/1.1 server, plain or over TLS: a listening socket and the
// connections it accepts, each served by one coroutine on a small pool of
// I/O threads.
#ifndef KESTRUM_HTTP_SERVER_H_
#define KESTRUM_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "http/handler.h"
#include "http/tls_context.h"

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

// Serves one connection on the connected stream socket `fd` (any address
// family) with `handler`, on the calling thread, until the connection and
// every task it started have ended; then closes `fd`. `remote` is the peer
// as handlers see it ("ip:port"). Lets harnesses drive the connection loop
// over a socket pair, without a listening socket.
void ServeSocket(int fd, const std::string& remote,
                 const Handler& handler,
                 const ConnectionLimits& limits = {});

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on `address` ("host:port", an IPv6 host in
  // brackets; an empty host or 0.0.0.0 listens on every address). The error
  // message names the address and the fault.
  base::Error Listen(const std::string& address);
  // The listening socket's descriptor, or -1.
  int listen_fd() const;

  // Serves plain HTTP until the listening socket fails for good; returns
  // that error. Runs `threads` I/O threads (the caller's among them).
  base::Error Serve(Handler handler, int threads,
                    const ConnectionLimits& limits = {});

  // Serves HTTPS the same way. The certificate and key are read first; a
  // file that cannot be loaded, or a setting OpenSSL refuses, is returned at
  // once and nothing is served. A failed handshake is logged and ends only
  // its own connection.
  base::Error ServeTLS(Handler handler, int threads,
                       const TLSConfig& config,
                       const ConnectionLimits& limits = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_SERVER_H_
