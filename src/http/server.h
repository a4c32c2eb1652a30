// The HTTP/1.1 server, plain or over TLS: a listening socket and the
// connections it accepts, each served by one coroutine on a small pool of
// I/O threads.
#ifndef KESTRUM_HTTP_SERVER_H_
#define KESTRUM_HTTP_SERVER_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "http/limits.h"
#include "http/handler.h"
#include "http/tls_context.h"

namespace kestrum::http {

// Serves one connection on the connected stream socket `fd` (any address
// family) with `handler`, on the calling thread, until the connection and
// every task it started have ended; then closes `fd`. `remote` is the peer
// as handlers see it ("ip:port"). Lets harnesses drive the connection loop
// over a socket pair, without a listening socket.
void ServeSocket(int fd, const std::string& remote,
                 const Handler& handler,
                 const ConnectionLimits& limits = {});

// The requests being handled or answered now, over every server.
size_t RequestsInFlight();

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
  // Serves on `fd`, a listening stream socket opened by someone else (a
  // service manager), instead of opening one; takes it over. Makes it
  // close-on-exec and non-blocking.
  base::Error Adopt(int fd);
  // The address the listening socket is bound to ("127.0.0.1:9000",
  // "[::]:9000"), or empty.
  std::string local_address() const;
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

  // Closes the listening socket so that no connection is accepted any
  // more, and makes every connection close after its current answer.
  // Serving goes on for what is in flight; Serve then returns once nothing
  // is left. Safe from any thread, before or while serving.
  void StopAccepting();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_SERVER_H_
