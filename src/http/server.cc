// The HTTP/1.1 server core, plain and over TLS, on Boost.Beast and Asio
// coroutines.
#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/duration.h"
#include "base/log.h"
#include "http/status_text.h"
#include "base/strings.h"
#include "http/connection_timer.h"
#include "http/response.h"

namespace kestrum::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The largest request head the server reads: 1 MiB for the header lines
// plus room for the request line.
constexpr uint32_t kMaxHeaderBytes = (1 << 20) + 4096;
// What the server reads and drops of a body the handler left unread before
// it gives up on keeping the connection.
constexpr size_t kMaxDrainBytes = 256 << 10;

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
  return text;
}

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool UnescapePath(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Splits a request target into the decoded path, the raw query and, for an
// absolute target, its host. False when the target is not one a server
// accepts.
bool ParseTarget(std::string_view target, std::string* path,
                 std::string* query, std::string* host) {
  std::string_view rest = target;
  if (rest == "*") {
    *path = "*";
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    for (char c : rest.substr(0, scheme_end)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' &&
          c != '-' && c != '.') {
        return false;
      }
    }
    rest.remove_prefix(scheme_end + 3);
    size_t host_end = rest.find_first_of("/?");
    *host = std::string(rest.substr(0, host_end));
    if (size_t at = host->rfind('@'); at != std::string::npos) {
      host->erase(0, at + 1);
    }
    rest = host_end == std::string_view::npos ? std::string_view()
                                              : rest.substr(host_end);
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) *query = std::string(rest.substr(q + 1));
  return UnescapePath(raw_path, path);
}

// The largest field name or value Beast's field container can hold; it
// throws std::length_error beyond, from inside the read operation, where
// nothing can catch it.
constexpr size_t kMaxFieldBytes = 65533;

// The most header (or trailer) fields a request may carry. Each field
// costs a few hundred bytes of bookkeeping beside its text, so without a
// bound a head of tiny fields would hold many times its size; real clients
// send a few dozen.
constexpr size_t kMaxFields = 1000;

// The request parser, with fields (and trailer fields) over kMaxFieldBytes,
// and fields beyond kMaxFields, refused as a header_limit error.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string,
                     beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes ||
        ++fields_ > kMaxFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }

  size_t fields_ = 0;
};

using Phase = ConnectionTimer::Phase;

// A request head or body this large leaves memory behind that the
// allocator keeps for reuse; after such a connection the free memory is
// handed back to the system, at most once a second (TrimLoop).
constexpr size_t kLargeRequestBytes = 256 << 10;
std::atomic<bool> trim_wanted{false};

asio::awaitable<void> TrimLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // What such a request started (a background run holding its record)
  // may end a little later: trim again a few seconds on.
  int again = 0;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    if (trim_wanted.exchange(false, std::memory_order_relaxed)) {
      malloc_trim(0);
      again = 5;
    } else if (again > 0 && --again == 0) {
      malloc_trim(0);
    }
  }
}

void LogTimeout(const ConnectionTimer& timer, std::string_view remote) {
  base::log::Printf("http: %s from %s timed out after %s",
                    ConnectionTimer::Describe(timer.expired_phase()), remote,
                    base::FormatDuration(timer.expired_limit()));
}

// Writes all of `data`; the write limit applies to each step, so a slow
// reader is fine as long as it keeps taking bytes.
template <class Stream>
asio::awaitable<boost::system::error_code> WriteAll(
    Stream& stream, std::string_view data, ConnectionTimer& timer,
    base::Duration limit) {
  boost::system::error_code ec;
  while (!data.empty()) {
    timer.Arm(Phase::kWrite, limit);
    auto [wec, n] = co_await stream.async_write_some(
        asio::buffer(data.data(), data.size()), kTuple);
    if (wec) {
      ec = wec;
      break;
    }
    data.remove_prefix(n);
  }
  timer.Disarm();
  co_return ec;
}

// Whether the start of `data` is a request line whose version has another
// major number than 1 ("HTTP/2.0").
bool OtherMajorVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) &&
         v[6] == '.' && digit(v[7]) && v[5] != '1';
}

// A request body read from the connection as the handler asks for it.
template <class Stream>
class WireBody : public BodyReader {
 public:
  WireBody(Stream& stream, beast::flat_buffer& buffer,
           RequestParser& parser, bool expect_continue,
           ConnectionTimer& timer, const ConnectionLimits& limits)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        timer_(timer),
        limits_(limits),
        continue_pending_(expect_continue && !parser.is_done()) {}

  asio::awaitable<base::Result<size_t>> Read(char* data,
                                             size_t size) override {
    if (failed_) co_return base::Error::New("http: read on failed body");
    if (size == 0) co_return size_t{0};
    if (continue_pending_) {
      continue_pending_ = false;
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec =
          co_await WriteAll(stream_, kContinue, timer_, limits_.write_timeout);
      if (ec) co_return Fail(ec);
    }
    const int64_t limit = limits_.max_request_body;
    while (!parser_.is_done()) {
      // At most one byte past the limit is read: enough to know it is
      // passed.
      size_t want = size;
      if (limit > 0) {
        want = std::min<uint64_t>(size, static_cast<uint64_t>(limit) + 1 -
                                            received_);
      }
      auto& body = parser_.get().body();
      body.data = data;
      body.size = want;
      timer_.Arm(Phase::kReadBody, limits_.read_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_,
                                                    kTuple);
      timer_.Disarm();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return Fail(ec);
      size_t got = want - parser_.get().body().size;
      received_ += got;
      if (limit > 0 && received_ > static_cast<uint64_t>(limit)) {
        failed_ = too_large_ = true;
        co_return base::Error::Make(base::ErrorKind::kBodyTooLarge,
                                    "http: request body too large");
      }
      if (got > 0) co_return got;
    }
    co_return size_t{0};
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  bool continue_pending() const { return continue_pending_; }
  // The body passed -max-request-body; the answer is 413.
  bool too_large() const { return too_large_; }
  uint64_t received() const { return received_; }
  // Reading the body (or sending 100 Continue) ran out of time.
  bool timed_out() const { return timed_out_; }

 private:
  base::Error Fail(const boost::system::error_code& ec) {
    failed_ = true;
    if (timer_.expired()) {
      timed_out_ = true;
      return base::Error::Make(base::ErrorKind::kTimeout,
                               "http: " +
                                   std::string(ConnectionTimer::Describe(
                                       timer_.expired_phase())) +
                                   " timed out");
    }
    if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
      return base::Error::New("unexpected EOF");
    }
    return base::Error::New(ec.message());
  }

  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  ConnectionTimer& timer_;
  const ConnectionLimits& limits_;
  bool continue_pending_;
  bool failed_ = false;
  bool too_large_ = false;
  bool timed_out_ = false;
  uint64_t received_ = 0;
};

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
  }

  // Writes `data` within the write limit; false when the connection broke
  // or timed out (logged).
  asio::awaitable<bool> Send(std::string_view data) {
    boost::system::error_code ec =
        co_await WriteAll(stream, data, timer, limits.write_timeout);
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
    // A kept-alive connection waits for its next request under the idle
    // limit; the head's own limit starts with its first byte. The head is
    // read a piece at a time so that the switch can happen in between.
    bool idle = !first && buffer.size() == 0;
    if (idle) {
      c.timer.Arm(Phase::kIdle, c.limits.idle_timeout);
    } else if (!first) {
      c.timer.Arm(Phase::kReadHeader, c.limits.read_header_timeout);
    }
    boost::system::error_code ec;
    size_t head_bytes = 0;
    while (!parser.is_header_done()) {
      auto [read_ec, n] = co_await bhttp::async_read_some(c.stream, buffer,
                                                         parser, kTuple);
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
    if (ec) {
      if (c.timer.expired()) {
        LogTimeout(c.timer, c.remote);
        // Part of a head came: the client hears why the connection ends.
        if (parser.got_some() || buffer.size() > 0) co_await c.Refuse(408);
        co_return;
      }
      // A closed or broken connection ends quietly; a request the parser
      // refuses is answered first.
      bool parse_error =
          ec.category() == beast::http::make_error_code(bhttp::error::bad_method)
                               .category() &&
          ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message;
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
      co_return;
    }
    auto& msg = parser.get();
    int major = msg.version() / 10, minor = msg.version() % 10;
    if (major != 1) {
      co_await c.Refuse(505);
      co_return;
    }

    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version_major = major;
    req.version_minor = minor;
    req.remote_addr = c.remote;
    if (!ParseTarget(req.target, &req.path, &req.raw_query, &req.host)) {
      co_await c.Refuse(400);
      co_return;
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
    if (hosts > 1 || (hosts == 0 && minor >= 1)) {
      co_await c.Refuse(400);
      co_return;
    }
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
    if (!req.transfer_encoding.empty() && !parser.chunked()) {
      co_await c.Refuse(400);
      co_return;
    }
    bool keep_alive = msg.keep_alive();
    // HTTP/1.0 has no transfer codings: the framing of what follows cannot
    // be trusted.
    if (!req.transfer_encoding.empty() && minor == 0) keep_alive = false;
    req.close = !keep_alive;
    bool expect_continue =
        base::EqualFoldASCII(FirstHeader(req.headers, "Expect"),
                             "100-continue") &&
        minor >= 1;
    // A declared length over the limit is refused before any of the body
    // is asked for (and before 100 Continue).
    if (const int64_t limit = c.limits.max_request_body; limit > 0) {
      if (auto length = parser.content_length();
          length && *length > static_cast<uint64_t>(limit)) {
        base::log::Printf(
            "http: request body of %d bytes from %s refused: the limit is %d",
            static_cast<int64_t>(std::min<uint64_t>(*length, INT64_MAX)),
            c.remote, limit);
        co_await c.Refuse(413);
        co_return;
      }
    }
    // The head now lives in `req`; the parser's copy of the fields and a
    // buffer grown for a large head are let go before the handler runs,
    // which may wait long for a body or a command.
    msg.clear();
    if (buffer.capacity() > (256 << 10)) buffer.shrink_to_fit();

    WireBody<Stream> body(c.stream, buffer, parser, expect_continue, c.timer,
                          c.limits);
    req.body = &body;
    BufferedResponse response(req.method == "HEAD");
    try {
      co_await c.handler(response, req);
    } catch (const std::exception& e) {
      // Panics are answered by the recovery middleware; one that escapes it
      // ends only this connection.
      base::log::Printf("http: panic serving %s: %v", c.remote, e.what());
      co_return;
    }

    bool close = req.close;
    if (!body.done()) {
      if (body.failed() || body.continue_pending()) {
        close = true;
      } else {
        size_t drained = 0;
        scratch.resize(16384);
        while (!body.done() && drained < kMaxDrainBytes) {
          base::Result<size_t> got =
              co_await body.Read(scratch.data(), scratch.size());
          if (!got.ok() || *got == 0) break;
          drained += *got;
        }
        if (!body.done()) close = true;
      }
    }
    if (body.received() >= kLargeRequestBytes) c.large = true;
    // The handler's answer is not sent for a body that was cut off by a
    // limit: the client hears 413, or nothing when it stopped sending.
    if (body.too_large()) {
      base::log::Printf("http: request body from %s refused: over the limit of %d bytes",
                        c.remote, c.limits.max_request_body);
      co_await c.Refuse(413);
      co_return;
    }
    if (body.timed_out()) {
      LogTimeout(c.timer, c.remote);
      co_return;
    }
    int status = response.status() == 0 ? 200 : response.status();
    // A final 1xx answer leaves a client waiting for more; end the exchange.
    if (status < 200) close = true;

    out.clear();
    response.Serialize(out, minor == 0, close && minor >= 1,
                       minor == 0 && !close);
    if (!co_await c.Send(out) || close) co_return;
    if (buffer.capacity() > (1 << 20)) buffer.shrink_to_fit();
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

asio::awaitable<void> Session(tcp::socket socket,
                              const Handler& handler,
                              const ConnectionLimits& limits) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  {
    ConnectionTimer timer(socket.get_executor(), CancelOnExpiry(socket));
    // The first head's time counts from the connection's start.
    timer.Arm(Phase::kReadHeader, limits.read_header_timeout);
    co_await ServeStream(socket, FormatEndpoint(peer), handler, limits, timer);
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> TLSSession(tcp::socket socket,
                                 asio::ssl::context& context,
                                 const Handler& handler,
                                 const ConnectionLimits& limits) {
  boost::system::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote = FormatEndpoint(peer);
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

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

// Starts the coroutine that serves one accepted connection.
using SessionStarter = std::function<asio::awaitable<void>(tcp::socket)>;

// Accepts connections on `listen_fd` with `threads` I/O threads, each
// served by `start_session`, until accepting fails for good; returns that
// error. Takes the descriptor over once serving starts (sets it to -1).
base::Error AcceptLoop(int& listen_fd, int threads,
                       const SessionStarter& start_session) {
  if (threads < 1) threads = 1;
  const int original_fd = listen_fd;

  // One io_context per thread, each accepting on its own duplicate of the
  // listening socket: a connection lives on one thread from start to end.
  struct Worker {
    asio::io_context io{1};
    std::unique_ptr<tcp::acceptor> acceptor;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  getsockname(original_fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  tcp protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();

  std::mutex fail_mu;
  base::Error failure;
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    int fd = i == 0 ? original_fd : dup(original_fd);
    if (fd < 0) return base::Error::New("dup: " + ErrnoText(errno));
    if (i > 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    worker->acceptor = std::make_unique<tcp::acceptor>(worker->io);
    boost::system::error_code ec;
    worker->acceptor->assign(protocol, fd, ec);
    if (ec) {
      if (i > 0) close(fd);
      return base::Error::New(ec.message());
    }
    // The first acceptor owns the listening socket from here on.
    if (i == 0) listen_fd = -1;
    Worker* w = worker.get();
    asio::co_spawn(
        w->io,
        [w, protocol, &start_session, &fail_mu, &failure,
         &workers]() -> asio::awaitable<void> {
          auto delay = std::chrono::milliseconds(0);
          int accepted = 0;
          for (;;) {
            // accept4 rather than the acceptor's own accept: a connection
            // is close-on-exec from the moment it exists, so no command
            // started meanwhile on another thread can inherit it.
            int fd = ::accept4(w->acceptor->native_handle(), nullptr, nullptr,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
            boost::system::error_code ec;
            if (fd < 0) {
              int err = errno;
              if (err == EINTR) continue;
              if (err == EAGAIN || err == EWOULDBLOCK) {
                accepted = 0;
                auto [wait_ec] = co_await w->acceptor->async_wait(
                    tcp::acceptor::wait_read, kTuple);
                if (!wait_ec) continue;
                ec = wait_ec;
              } else {
                ec = boost::system::error_code(
                    err, boost::asio::error::get_system_category());
              }
            }
            if (ec) {
              if (!TemporaryAcceptError(ec)) {
                std::lock_guard lock(fail_mu);
                if (failure.ok()) failure = base::Error::New(ec.message());
                for (auto& other : workers) other->io.stop();
                co_return;
              }
              delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(delay * 2,
                                                    std::chrono::milliseconds(1000));
              base::log::Printf("http: Accept error: %v; retrying in %s",
                                ec.message(),
                                std::to_string(delay.count()) + "ms");
              asio::steady_timer timer(w->io, delay);
              co_await timer.async_wait(kTuple);
              continue;
            }
            delay = std::chrono::milliseconds(0);
            tcp::socket socket(w->io);
            socket.assign(protocol, fd, ec);
            if (ec) {
              ::close(fd);
              continue;
            }
            asio::co_spawn(w->io, start_session(std::move(socket)),
                           asio::detached);
            // A burst of connections must not starve the ones already
            // accepted: let them run now and then.
            if (++accepted % 32 == 0) {
              co_await asio::post(w->io, asio::use_awaitable);
            }
          }
        },
        asio::detached);
    workers.push_back(std::move(worker));
  }

  asio::co_spawn(workers[0]->io, TrimLoop(), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    pool.emplace_back([w = workers[i].get()] { w->io.run(); });
  }
  workers[0]->io.run();
  for (auto& w : workers) w->io.stop();
  for (auto& t : pool) t.join();
  return failure.ok() ? base::Error::New("http: server stopped") : failure;
}

}  // namespace

void ServeSocket(int fd, const std::string& remote,
                 const Handler& handler,
                 const ConnectionLimits& limits) {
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
          ConnectionTimer timer(socket.get_executor(), CancelOnExpiry(socket));
          timer.Arm(Phase::kReadHeader, limits.read_header_timeout);
          co_await ServeStream(socket, remote, handler, limits, timer);
        }
        boost::system::error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
        socket.close(ignored);
      },
      asio::detached);
  io.run();
}

struct HttpServer::Impl {
  int fd = -1;
  std::string address;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() {
  if (impl_->fd >= 0) close(impl_->fd);
}

int HttpServer::listen_fd() const { return impl_->fd; }

base::Error HttpServer::Listen(const std::string& address) {
  auto fail = [&](std::string_view what) {
    return base::Error::New("listen tcp " + address + ": " + std::string(what));
  };
  std::string host, port_text;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("missing port in address");
    }
    port_text = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return fail("too many colons in address");
    }
    port_text = address.substr(colon + 1);
  }
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) return fail("invalid port");

  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET6;
  bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (wildcard) {
    // One socket for both families where the system allows it.
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sa6->sin6_family = AF_INET6;
    sa6->sin6_addr = in6addr_any;
    sa6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      return fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
    }
    // Prefer an IPv4 address, as most resolvers list names for both.
    addrinfo* pick = found;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&storage, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    family = pick->ai_family;
    freeaddrinfo(found);
  }

  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && wildcard) {
    // No IPv6 on this system: listen on every IPv4 address instead.
    family = AF_INET;
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&storage);
    *sa4 = sockaddr_in{};
    sa4->sin_family = AF_INET;
    sa4->sin_addr.s_addr = htonl(INADDR_ANY);
    sa4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && wildcard) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    int err = errno;
    close(fd);
    return fail("bind: " + ErrnoText(err));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return fail("listen: " + ErrnoText(err));
  }
  impl_->fd = fd;
  impl_->address = address;
  return base::Error();
}

base::Error HttpServer::Serve(Handler handler, int threads,
                              const ConnectionLimits& limits) {
  if (impl_->fd < 0) return base::Error::New("http: server is not listening");
  return AcceptLoop(impl_->fd, threads,
                    [&handler, &limits](tcp::socket socket) {
                      return Session(std::move(socket), handler, limits);
                    });
}

base::Error HttpServer::ServeTLS(Handler handler, int threads,
                                 const TLSConfig& config,
                                 const ConnectionLimits& limits) {
  if (impl_->fd < 0) return base::Error::New("http: server is not listening");
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  if (native == nullptr) {
    return base::Error::New("tls: cannot create the TLS context");
  }
  asio::ssl::context context(native);  // owns `native` from here on
  base::Error err = ConfigureServerContext(context.native_handle(), config);
  if (!err.ok()) return err;
  return AcceptLoop(impl_->fd, threads,
                    [&context, &handler, &limits](tcp::socket socket) {
                      return TLSSession(std::move(socket), context, handler,
                                        limits);
                    });
}

}  // namespace kestrum::http
