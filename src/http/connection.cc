// The connection loop: request heads read under their time limits, the
// request record built for the handler, the answer written, the body
// drained or refused; plain, over TLS, or on any stream socket.
#include "http/connection.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/heap.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/body_reader.h"
#include "http/headers.h"
#include "http/response.h"
#include "http/server.h"
#include "http/status_text.h"
#include "http/target.h"

namespace kestrum::http::internal {
namespace {

using tcp = asio::ip::tcp;

// What the server reads and drops of a body the handler left unread before
// it gives up on keeping the connection.
constexpr size_t kMaxDrainBytes = 256 << 10;

// A request head or body this large leaves memory behind that the
// allocator keeps for reuse; after such a connection the free memory is
// handed back to the system, at most once a second (TrimLoop).
constexpr size_t kLargeRequestBytes = 256 << 10;
std::atomic<bool> trim_wanted{false};

// Set when a request or a connection ends. What any request frees may stay
// at the top of a heap (the heaps keep up to 64 MiB there): it goes back
// once a second has passed without one (TrimLoop).
std::atomic<bool> served_since_tick{false};

void NoteServed() {
  // Read first: the flag is shared by every thread, and mostly set.
  if (!served_since_tick.load(std::memory_order_relaxed)) {
    served_since_tick.store(true, std::memory_order_relaxed);
  }
}

std::atomic<bool> closing_after_answer{false};
std::atomic<size_t> requests_in_flight{0};

// Counts one request from the handler's start until its answer is written.
class InFlight {
 public:
  InFlight() { requests_in_flight.fetch_add(1, std::memory_order_relaxed); }
  ~InFlight() { requests_in_flight.fetch_sub(1, std::memory_order_relaxed); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

void CloseConnectionsAfterAnswer() { closing_after_answer.store(true); }

namespace {

// Trims the heaps; the top of each I/O thread's own heap on that thread.
void Trim(const std::vector<asio::any_io_executor>& other_threads) {
  base::TrimHeaps();
  base::TrimThreadHeap();
  for (const asio::any_io_executor& ex : other_threads) {
    asio::post(ex, [] { base::TrimThreadHeap(); });
  }
}

}  // namespace

asio::awaitable<void> TrimLoop(
    std::vector<asio::any_io_executor> other_threads) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // What such a request started (a background run holding its record)
  // may end a little later: trim again a few seconds on.
  int again = 0;
  // Requests ended since the last trim.
  bool served = false;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    const bool busy =
        served_since_tick.exchange(false, std::memory_order_relaxed);
    bool trim = false;
    if (trim_wanted.exchange(false, std::memory_order_relaxed)) {
      trim = true;
      again = 5;
    } else if (again > 0 && --again == 0) {
      trim = true;
    }
    // A quiet second after requests: nothing is trimmed while they go on.
    if (busy) {
      served = true;
    } else if (served) {
      trim = true;
      served = false;
    }
    if (trim) Trim(other_threads);
  }
}

void LogTimeout(const ConnectionTimer& timer, std::string_view remote) {
  base::log::Printf("http: %s from %s timed out after %s",
                    ConnectionTimer::Describe(timer.expired_phase()), remote,
                    base::FormatDuration(timer.expired_limit()));
}

namespace {

// "ip:port"; IPv4 clients of a dual-stack socket show their IPv4 address.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  return out + ":" + std::to_string(ep.port());
}

// What the loop of one connection works with.
template <class Stream>
struct Connection {
  Stream& stream;
  std::string remote;
  const Handler& handler;
  const ConnectionLimits& limits;
  ConnectionTimer& timer;
  // A large head or body went through (see kLargeRequestBytes).
  bool large = false;

  ~Connection() {
    if (large) trim_wanted.store(true, std::memory_order_relaxed);
    NoteServed();
  }

  // Writes `data` within the write limit; false when the connection broke
  // or timed out (logged).
  asio::awaitable<bool> Send(std::string_view data) {
    boost::system::error_code ec =
        co_await WriteAll(stream, data, timer, limits.write_timeout);
    if (ec && timer.expired()) LogTimeout(timer, remote);
    co_return !ec;
  }

  // Writes `head` and then `body`, gathered in one write where possible.
  asio::awaitable<bool> Send(std::string_view head, std::string_view body) {
    boost::system::error_code ec =
        co_await WriteAll(stream, head, body, timer, limits.write_timeout);
    if (ec && timer.expired()) LogTimeout(timer, remote);
    co_return !ec;
  }

  // Answers a request the server refuses before any handler sees it; the
  // connection closes after it.
  asio::awaitable<void> Refuse(int status) {
    std::string body = std::to_string(status) + " " +
                       std::string(StatusText(status));
    std::string out = "HTTP/1.1 " + body +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    co_await Send(out);
  }
};

// The body of a streamed response as it goes out on the connection. Each
// piece is written before Send returns, so the client sees it while the
// handler still works; a failed write ends the stream for good.
template <class Stream>
class WireStream final : public BodyStream {
 public:
  // How the body is delimited on the wire: chunks, the end of the
  // connection (HTTP/1.0), or not at all (HEAD, a status without a body).
  enum class Framing { kChunked, kUntilClose, kNone };

  WireStream(Connection<Stream>& c, Framing framing)
      : c_(c), framing_(framing) {}

  asio::awaitable<bool> Send(std::string_view data) override {
    if (failed_ || finished_) co_return false;
    // An empty chunk would end the body.
    if (data.empty() || framing_ == Framing::kNone) co_return true;
    if (framing_ == Framing::kChunked) {
      out_.clear();
      AppendChunk(out_, data);
      data = out_;
    }
    bool ok = co_await Put(data);
    co_return ok;
  }

  asio::awaitable<void> Finish(const HeaderMap& trailers) override {
    if (finished_) co_return;
    finished_ = true;
    if (failed_ || framing_ != Framing::kChunked) co_return;
    out_.clear();
    AppendLastChunk(out_, trailers);
    co_await Put(out_);
  }

  // Writes the response head; a failure fails the stream.
  asio::awaitable<void> Begin(std::string_view head) { co_await Put(head); }

  // The body went out whole: Finish was called and no write failed.
  bool complete() const { return finished_ && !failed_; }

 private:
  asio::awaitable<bool> Put(std::string_view data) {
    // Awaited in a statement of its own: GCC 12 builds a frame that crashes
    // on resumption for `if (!co_await c_.Send(data))`.
    bool ok = co_await c_.Send(data);
    if (!ok) failed_ = true;
    co_return ok;
  }

  Connection<Stream>& c_;
  const Framing framing_;
  std::string out_;
  bool failed_ = false;
  bool finished_ = false;
};

// The writer handlers get from the connection: buffered as a rule, or
// streamed when the handler asks for it.
template <class Stream>
class ConnectionResponse final : public BufferedResponse {
 public:
  ConnectionResponse(Connection<Stream>& c, const HttpRequest& req,
                     const WireBody<Stream>& request_body)
      : BufferedResponse(req.method == "HEAD"),
        c_(c),
        req_(req),
        request_body_(request_body) {}

  size_t Write(std::string_view data) override {
    if (stream_) return 0;
    written_ = true;
    return BufferedResponse::Write(data);
  }

  asio::awaitable<BodyStream*> StartStream(
      std::vector<std::string> trailer_names) override {
    // A body already written goes out whole after the handler. A request
    // body cut off by a limit gets the server's own answer (413, or none
    // after a time-out), which a head sent now would rule out.
    if (stream_ || written_ || request_body_.too_large() ||
        request_body_.timed_out()) {
      co_return nullptr;
    }
    const bool http10 = req_.version_minor == 0;
    const int code = status() == 0 ? 200 : status();
    // A final 1xx answer leaves a client waiting for more; the exchange
    // ends after it, as with a buffered answer.
    const bool close = req_.close || code < 200;
    std::string head;
    SerializeStreamHead(head, http10, close, trailer_names);
    using Framing = typename WireStream<Stream>::Framing;
    Framing framing = Framing::kChunked;
    if (!BodyAllowedForStatus(status()) || req_.method == "HEAD") {
      framing = Framing::kNone;
    } else if (http10) {
      framing = Framing::kUntilClose;
    }
    stream_.emplace(c_, framing);
    co_await stream_->Begin(head);
    co_return &*stream_;
  }

  bool streaming() const { return stream_.has_value(); }
  // The streamed body went out whole.
  bool stream_complete() const { return stream_ && stream_->complete(); }

 private:
  Connection<Stream>& c_;
  const HttpRequest& req_;
  const WireBody<Stream>& request_body_;
  std::optional<WireStream<Stream>> stream_;
  bool written_ = false;
};

// Reads the next request head into `parser`. A kept-alive connection waits
// for it under the idle limit; the head's own limit starts with its first
// byte, so the head is read a piece at a time. False when the connection
// is to end: closed, timed out (logged; 408 when part of a head had come),
// or refused (answered with 400, 414, 431 or 505).
template <class Stream>
asio::awaitable<bool> ReadHead(Connection<Stream>& c, beast::flat_buffer& buffer,
                               RequestParser& parser, bool first) {
  bool idle = !first && buffer.size() == 0;
  if (idle) {
    c.timer.Arm(Phase::kIdle, c.limits.idle_timeout);
  } else if (!first) {
    c.timer.Arm(Phase::kReadHeader, c.limits.read_header_timeout);
  }
  boost::system::error_code ec;
  size_t head_bytes = 0;
  while (!parser.is_header_done()) {
    ReserveRoom(buffer, kReadRoom<Stream>);
    auto [read_ec, n] =
        co_await bhttp::async_read_some(c.stream, buffer, parser, kTuple);
    head_bytes += n;
    if (read_ec) {
      ec = read_ec;
      break;
    }
    if (idle) {
      idle = false;
      c.timer.Arm(Phase::kReadHeader, c.limits.read_header_timeout);
    }
  }
  c.timer.Disarm();
  // Unparsed bytes of a head that failed are still in the buffer.
  if (head_bytes + buffer.size() >= kLargeRequestBytes) c.large = true;
  if (!ec) co_return true;
  if (c.timer.expired()) {
    LogTimeout(c.timer, c.remote);
    // Part of a head came: the client hears why the connection ends.
    if (parser.got_some() || buffer.size() > 0) co_await c.Refuse(408);
    co_return false;
  }
  // A closed or broken connection ends quietly; a request the parser
  // refuses is answered first.
  bool parse_error =
      ec.category() ==
          beast::http::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  std::string_view seen(static_cast<const char*>(buffer.data().data()),
                        buffer.size());
  // A head over the limit before its request line was taken in: the
  // target is what is too long.
  if (ec == bhttp::error::header_limit && parser.get().target().empty()) {
    co_await c.Refuse(414);
  } else if (ec == bhttp::error::header_limit) {
    co_await c.Refuse(431);
  } else if (ec == bhttp::error::bad_version && OtherMajorVersion(seen)) {
    co_await c.Refuse(505);
  } else if (parse_error) {
    co_await c.Refuse(400);
  }
  co_return false;
}

// Fills `req` from a complete head. Returns the status the request is
// refused with (505, 400, 413), or 0. `expect_continue`: the client waits
// for 100 Continue before sending the body.
int BuildRequest(RequestParser& parser, const std::string& remote,
                 const ConnectionLimits& limits, HttpRequest& req,
                 bool& expect_continue) {
  auto& msg = parser.get();
  int major = msg.version() / 10, minor = msg.version() % 10;
  if (major != 1) return 505;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version_major = major;
  req.version_minor = minor;
  req.remote_addr = remote;
  if (!ParseTarget(req.target, &req.path, &req.raw_query, &req.host)) {
    return 400;
  }
  int hosts = 0;
  std::string host_header;
  for (const auto& field : msg) {
    std::string name = CanonicalHeaderKey(field.name_string());
    if (name == "Host") {
      ++hosts;
      host_header = std::string(field.value());
      continue;
    }
    req.headers[name].emplace_back(field.value());
  }
  if (hosts > 1 || (hosts == 0 && minor >= 1)) return 400;
  if (req.host.empty()) req.host = host_header;
  if (auto it = req.headers.find("Transfer-Encoding");
      it != req.headers.end()) {
    for (const std::string& value : it->second) {
      for (std::string_view coding : base::Split(value, ",")) {
        coding = base::TrimSpace(coding);
        if (!coding.empty()) req.transfer_encoding.emplace_back(coding);
      }
    }
  }
  // A transfer coding the parser did not take as chunked framing leaves
  // the body's length unknown; reading on would take the body for the
  // next request.
  if (!req.transfer_encoding.empty() && !parser.chunked()) return 400;
  bool keep_alive = msg.keep_alive();
  // HTTP/1.0 has no transfer codings: the framing of what follows cannot
  // be trusted.
  if (!req.transfer_encoding.empty() && minor == 0) keep_alive = false;
  req.close = !keep_alive;
  expect_continue = base::EqualFoldASCII(FirstHeader(req.headers, "Expect"),
                                         "100-continue") &&
                    minor >= 1;
  // A declared length over the limit is refused before any of the body
  // is asked for (and before 100 Continue).
  if (const int64_t limit = limits.max_request_body; limit > 0) {
    if (auto length = parser.content_length();
        length && *length > static_cast<uint64_t>(limit)) {
      base::log::Printf(
          "http: request body of %d bytes from %s refused: the limit is %d",
          static_cast<int64_t>(std::min<uint64_t>(*length, INT64_MAX)), remote,
          limit);
      return 413;
    }
  }
  // The head now lives in `req`: the parser's copy of the fields goes
  // before the handler runs, which may wait long for a body or a command.
  msg.clear();
  return 0;
}

// Reads and drops what the handler left of the request body, within
// kMaxDrainBytes. True when the body has ended, so that the connection can
// carry another request.
template <class Stream>
asio::awaitable<bool> Drain(WireBody<Stream>& body, std::string& scratch) {
  if (body.done()) co_return true;
  if (body.failed() || body.continue_pending()) co_return false;
  size_t drained = 0;
  scratch.resize(16384);
  while (!body.done() && drained < kMaxDrainBytes) {
    base::Result<size_t> got =
        co_await body.Read(scratch.data(), scratch.size());
    if (!got.ok() || *got == 0) break;
    drained += *got;
  }
  co_return body.done();
}

// After the handler: drains what it left of the body (within bounds) and
// writes its answer, or refuses a body cut off by a limit (413) or closes
// after a time-out. False when the connection is to end.
template <class Stream>
asio::awaitable<bool> Answer(Connection<Stream>& c, WireBody<Stream>& body,
                             const HttpRequest& req,
                             const BufferedResponse& response,
                             std::string& scratch, std::string& out) {
  bool close = req.close || closing_after_answer.load();
  if (!co_await Drain(body, scratch)) close = true;
  if (body.received() >= kLargeRequestBytes) c.large = true;
  // The handler's answer is not sent for a body that was cut off by a
  // limit: the client hears 413, or nothing when it stopped sending.
  if (body.too_large()) {
    base::log::Printf(
        "http: request body from %s refused: over the limit of %d bytes",
        c.remote, c.limits.max_request_body);
    co_await c.Refuse(413);
    co_return false;
  }
  if (body.timed_out()) {
    LogTimeout(c.timer, c.remote);
    co_return false;
  }
  int status = response.status() == 0 ? 200 : response.status();
  // A final 1xx answer leaves a client waiting for more; end the exchange.
  if (status < 200) close = true;
  const int minor = req.version_minor;
  out.clear();
  std::string_view answer = response.SerializeHead(
      out, minor == 0, close && minor >= 1, minor == 0 && !close);
  // A small body is copied behind the head; a large one is sent from where
  // it is, in the same write.
  constexpr size_t kCopiedBody = 16 << 10;
  if (answer.size() <= kCopiedBody) {
    out += answer;
    answer = {};
  }
  co_return co_await c.Send(out, answer) && !close;
}

// After a handler that streamed its answer. Nothing more is written: the
// connection carries another request only when the body went out whole, the
// request allowed keeping it and what was left of the request body is
// drained. False when the connection is to end.
template <class Stream>
asio::awaitable<bool> EndStream(Connection<Stream>& c, WireBody<Stream>& body,
                                const HttpRequest& req,
                                const ConnectionResponse<Stream>& response,
                                std::string& scratch) {
  // HTTP/1.0 bodies end with the connection; 1xx ends the exchange.
  bool keep = response.stream_complete() && !req.close &&
              !closing_after_answer.load() && req.version_minor >= 1 &&
              response.status() >= 200;
  if (keep) keep = co_await Drain(body, scratch);
  if (body.received() >= kLargeRequestBytes) c.large = true;
  if (body.too_large()) {
    base::log::Printf(
        "http: request body from %s refused: over the limit of %d bytes",
        c.remote, c.limits.max_request_body);
    co_return false;
  }
  if (body.timed_out()) {
    LogTimeout(c.timer, c.remote);
    co_return false;
  }
  co_return keep;
}

// Serves requests on one connection until it closes. The head of the first
// request must arrive within the header limit armed by the caller.
template <class Stream>
asio::awaitable<void> ServeConnection(Connection<Stream>& c) {
  // Bounded so that chunk lines and trailers, which must sit whole in the
  // buffer to be parsed, cannot grow it without end.
  beast::flat_buffer buffer(kMaxHeaderBytes + (64 << 10));
  std::string out;
  std::string scratch;  // drain buffer, made when first needed
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    if (!co_await ReadHead(c, buffer, parser, first)) co_return;

    HttpRequest req;
    bool expect_continue = false;
    if (int refused = BuildRequest(parser, c.remote, c.limits, req,
                                   expect_continue);
        refused != 0) {
      co_await c.Refuse(refused);
      co_return;
    }
    // A buffer grown for a large head is let go before the handler runs.
    if (buffer.capacity() > (256 << 10)) buffer.shrink_to_fit();

    InFlight in_flight;
    WireBody<Stream> body(c.stream, buffer, parser, expect_continue, c.timer,
                          c.limits);
    req.body = &body;
    ConnectionResponse<Stream> response(c, req, body);
    try {
      co_await c.handler(response, req);
    } catch (const std::exception& e) {
      // Panics are answered by the recovery middleware; one that escapes it
      // ends only this connection (and cuts a streamed body short).
      base::log::Printf("http: panic serving %s: %v", c.remote, e.what());
      co_return;
    }
    if (response.streaming()) {
      if (!co_await EndStream(c, body, req, response, scratch)) co_return;
    } else if (!co_await Answer(c, body, req, response, scratch, out)) {
      co_return;
    }
    if (buffer.capacity() > (1 << 20)) buffer.shrink_to_fit();
    NoteServed();
  }
}

// Runs a connection's loop with its deadline timer, whose expiry cancels
// the socket's pending operations. `first` is the phase the connection
// starts in: the TLS handshake or the first request's head.
template <class Stream>
asio::awaitable<void> ServeStream(Stream& stream, std::string remote,
                                  const Handler& handler,
                                  const ConnectionLimits& limits,
                                  ConnectionTimer& timer) {
  Connection<Stream> c{stream, std::move(remote), handler, limits, timer};
  co_await ServeConnection(c);
}

template <class Socket>
std::function<void()> CancelOnExpiry(Socket& socket) {
  return [&socket] {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  };
}

// The peer as handlers see it, with Nagle's delay turned off on the way;
// nothing when the connection is already gone.
std::optional<std::string> Remote(tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  socket.set_option(tcp::no_delay(true), ec);
  return FormatEndpoint(peer);
}

}  // namespace

asio::awaitable<void> Session(tcp::socket socket,
                              const Handler& handler,
                              const ConnectionLimits& limits) {
  std::optional<std::string> remote = Remote(socket);
  if (!remote) co_return;
  {
    ConnectionTimer timer(socket.get_executor(), CancelOnExpiry(socket));
    // The first head's time counts from the connection's start.
    timer.Arm(Phase::kReadHeader, limits.read_header_timeout);
    co_await ServeStream(socket, std::move(*remote), handler, limits, timer);
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> TLSSession(tcp::socket socket,
                                 asio::ssl::context& context,
                                 const Handler& handler,
                                 const ConnectionLimits& limits) {
  std::optional<std::string> peer = Remote(socket);
  if (!peer) co_return;
  const std::string remote = std::move(*peer);
  boost::system::error_code ec;
  asio::ssl::stream<tcp::socket> stream(std::move(socket), context);
  {
    ConnectionTimer timer(stream.get_executor(),
                          CancelOnExpiry(stream.next_layer()));
    timer.Arm(Phase::kHandshake, limits.tls_handshake_timeout);
    auto [handshake_ec] = co_await stream.async_handshake(
        asio::ssl::stream_base::server, kTuple);
    timer.Disarm();
    if (handshake_ec) {
      if (timer.expired()) {
        LogTimeout(timer, remote);
      } else {
        base::log::Printf("http: TLS handshake error from %s: %v", remote,
                          handshake_ec.message());
      }
      stream.next_layer().close(ec);
      co_return;
    }
    timer.Arm(Phase::kReadHeader, limits.read_header_timeout);
    co_await ServeStream(stream, remote, handler, limits, timer);
    // Send close_notify but do not wait for the peer's: with the peer's
    // marked as received, the shutdown ends once ours is written, so a peer
    // that never answers cannot hold the connection open.
    SSL* ssl = stream.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    timer.Arm(Phase::kWrite, limits.write_timeout);
    co_await stream.async_shutdown(kTuple);
    timer.Disarm();
  }
  stream.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  stream.next_layer().close(ec);
}

}  // namespace kestrum::http::internal

namespace kestrum::http {

size_t RequestsInFlight() {
  return internal::requests_in_flight.load(std::memory_order_relaxed);
}

void ServeSocket(int fd, const std::string& remote,
                 const Handler& handler,
                 const ConnectionLimits& limits) {
  namespace asio = boost::asio;
  asio::io_context io(1);
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    close(fd);
    return;
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          ConnectionTimer timer(socket.get_executor(), internal::CancelOnExpiry(socket));
          timer.Arm(internal::Phase::kReadHeader, limits.read_header_timeout);
          co_await internal::ServeStream(socket, remote, handler, limits, timer);
        }
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
        socket.close(ignored);
      },
      asio::detached);
  io.run();
}

}  // namespace kestrum::http
