// The request body as the connection reads it for the handler: 100 Continue
// sent on the first read, the body size limit, the read time-out; and the
// request parser and writing helpers the connection loop shares with it.
// Used by the connection loop only (it holds Beast and Asio types).
#ifndef KESTRUM_HTTP_BODY_READER_H_
#define KESTRUM_HTTP_BODY_READER_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "http/connection_timer.h"
#include "http/handler.h"
#include "http/limits.h"

namespace kestrum::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Phase = ConnectionTimer::Phase;

// The largest request head the server reads: 1 MiB for the header lines
// plus room for the request line.
inline constexpr uint32_t kMaxHeaderBytes = (1 << 20) + 4096;

// The largest field name or value Beast's field container can hold; it
// throws std::length_error beyond, from inside the read operation, where
// nothing can catch it.
inline constexpr size_t kMaxFieldBytes = 65533;

// The most header (or trailer) fields a request may carry. Each field
// costs a few hundred bytes of bookkeeping beside its text, so without a
// bound a head of tiny fields would hold many times its size; real clients
// send a few dozen.
inline constexpr size_t kMaxFields = 1000;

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

// Logs that the connection from `remote` ran out of time, naming the phase.
void LogTimeout(const ConnectionTimer& timer, std::string_view remote);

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

}  // namespace kestrum::http::internal

#endif  // KESTRUM_HTTP_BODY_READER_H_
