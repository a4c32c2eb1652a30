// One connection from accept to close: the TLS handshake, then requests
// read, handed to the handler and answered until the connection ends.
// Used by the listener only (it holds Asio types).
#ifndef KESTRUM_HTTP_CONNECTION_H_
#define KESTRUM_HTTP_CONNECTION_H_

#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/handler.h"
#include "http/limits.h"

namespace kestrum::http::internal {

// Serves plain HTTP on an accepted socket until the connection ends, then
// closes it. `handler` and `limits` must outlive the coroutine.
boost::asio::awaitable<void> Session(boost::asio::ip::tcp::socket socket,
                                     const Handler& handler,
                                     const ConnectionLimits& limits);

// The same over TLS with `context`; a failed or timed-out handshake is
// logged and ends only this connection.
boost::asio::awaitable<void> TLSSession(boost::asio::ip::tcp::socket socket,
                                        boost::asio::ssl::context& context,
                                        const Handler& handler,
                                        const ConnectionLimits& limits);

// From now on every connection closes after the answer it is writing.
void CloseConnectionsAfterAnswer();

// Hands memory that large requests left behind back to the system, at most
// once a second, for as long as its executor runs. `other_threads`: the
// executors of the other I/O threads, whose heaps are trimmed on them.
boost::asio::awaitable<void> TrimLoop(
    std::vector<boost::asio::any_io_executor> other_threads);

}  // namespace kestrum::http::internal

#endif  // KESTRUM_HTTP_CONNECTION_H_
