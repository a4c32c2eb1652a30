// The request body as the connection reads it for the handler: 100 Continue
// sent on the first read, the body size limit, the read time-out; and the
// request parser and writing helpers the connection loop shares with it.
// Used by the connection loop only (it holds Beast and Asio types).
#ifndef KESTRUM_HTTP_BODY_READER_H_
#define KESTRUM_HTTP_BODY_READER_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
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

// Writes all of `first`, then all of `second`, as one gathered write where
// the stream takes both at once; the write limit applies as in WriteAll.
template <class Stream>
asio::awaitable<boost::system::error_code> WriteAll(
    Stream& stream, std::string_view first, std::string_view second,
    ConnectionTimer& timer, base::Duration limit) {
  boost::system::error_code ec;
  while (!first.empty() || !second.empty()) {
    timer.Arm(Phase::kWrite, limit);
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(first.data(), first.size()),
        asio::buffer(second.data(), second.size())};
    auto [wec, n] = co_await stream.async_write_some(buffers, kTuple);
    if (wec) {
      ec = wec;
      break;
    }
    const size_t from_first = std::min(n, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(n - from_first);
  }
  timer.Disarm();
  co_return ec;
}

// A stream layered over a socket: TLS. Its reads come a record (at most
// 16 KiB) at a time, and it cannot wait for bytes without reading them.
template <class Stream>
concept LayeredStream = requires(Stream& s) { s.next_layer(); };

// The room made in the connection buffer before each read: reads are
// never smaller for want of room. TLS hands out a record per read.
template <class Stream>
inline constexpr size_t kReadRoom = LayeredStream<Stream> ? 16 << 10 : 64 << 10;

// Makes room for `room` bytes past what `buffer` holds, within its cap
// (heads and chunk lines must fit whole in it, so it is never raised).
inline void ReserveRoom(beast::flat_buffer& buffer, size_t room) {
  buffer.reserve(std::min(buffer.max_size(), buffer.size() + room));
}

// A caller's read at least this large, or one that takes the rest of the
// body, is served straight from the stream into its memory when the body's
// length is known; smaller ones go through the connection buffer, which is
// filled a room at a time.
inline constexpr size_t kDirectReadBytes = 16 << 10;

// What Remaining reports at most. A larger declared length (the body limit
// allows it only when raised) is not taken at its word: a reader sizing
// its buffer by the hint grows it as the bytes come.
inline constexpr uint64_t kMaxDeclaredHint = uint64_t{64} << 20;

// A request body read from the connection as the handler asks for it.
//
// A body of declared length is read here without the parser: first what
// the head's reads left in the connection buffer, then straight from the
// stream into the caller's memory (or through the buffer for small reads),
// never past its end, so that a pipelined request stays in the buffer. A
// chunked body goes through the parser, which needs the chunk framing.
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
        counted_(!parser.is_done() && !parser.chunked() &&
                 parser.content_length().has_value()),
        left_(counted_ ? *parser.content_length() : 0),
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
      // The client sends the body only once it has read that answer: a read
      // tried now would find nothing. Wait for the first bytes instead.
      if constexpr (!LayeredStream<Stream>) {
        if (buffer_.size() == 0) {
          timer_.Arm(Phase::kReadBody, limits_.read_timeout);
          auto [wait_ec] = co_await stream_.async_wait(
              Stream::wait_read, kTuple);
          timer_.Disarm();
          if (wait_ec) co_return Fail(wait_ec);
        }
      }
    }
    const int64_t limit = limits_.max_request_body;
    while (!done()) {
      // At most one byte past the limit is read: enough to know it is
      // passed.
      size_t want = size;
      if (limit > 0) {
        want = std::min<uint64_t>(size, static_cast<uint64_t>(limit) + 1 -
                                            received_);
      }
      boost::system::error_code ec;
      size_t got = 0;
      if (counted_) {
        got = co_await ReadCounted(data, want, ec);
      } else {
        got = co_await ReadChunked(data, want, ec);
      }
      if (ec) co_return Fail(ec);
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

  // The declared length less what was read, at most kMaxDeclaredHint; 0
  // for a request without a body.
  std::optional<uint64_t> Remaining() const override {
    if (counted_) return std::min(left_, kMaxDeclaredHint);
    if (parser_.is_done()) return 0;
    return std::nullopt;
  }

  bool done() const { return counted_ ? left_ == 0 : parser_.is_done(); }
  bool failed() const { return failed_; }
  bool continue_pending() const { return continue_pending_; }
  // The body passed -max-request-body; the answer is 413.
  bool too_large() const { return too_large_; }
  uint64_t received() const { return received_; }
  // Reading the body (or sending 100 Continue) ran out of time.
  bool timed_out() const { return timed_out_; }

 private:
  // Up to `want` bytes of a body of declared length.
  asio::awaitable<size_t> ReadCounted(char* data, size_t want,
                                      boost::system::error_code& ec) {
    want = std::min<uint64_t>(want, left_);
    if (buffer_.size() == 0 && want < kDirectReadBytes && want < left_) {
      ReserveRoom(buffer_, kReadRoom<Stream>);
      timer_.Arm(Phase::kReadBody, limits_.read_timeout);
      auto [read_ec, n] = co_await stream_.async_read_some(
          buffer_.prepare(buffer_.capacity() - buffer_.size()), kTuple);
      timer_.Disarm();
      buffer_.commit(n);
      if (read_ec) {
        ec = read_ec;
        co_return 0;
      }
    }
    size_t got = 0;
    if (buffer_.size() > 0) {
      got = std::min(want, buffer_.size());
      std::memcpy(data, buffer_.data().data(), got);
      buffer_.consume(got);
    } else {
      timer_.Arm(Phase::kReadBody, limits_.read_timeout);
      auto [read_ec, n] =
          co_await stream_.async_read_some(asio::buffer(data, want), kTuple);
      timer_.Disarm();
      if (read_ec) {
        ec = read_ec;
        co_return 0;
      }
      got = n;
    }
    left_ -= got;
    co_return got;
  }

  // Up to `want` bytes of a chunked body, through the parser.
  asio::awaitable<size_t> ReadChunked(char* data, size_t want,
                                      boost::system::error_code& ec) {
    auto& body = parser_.get().body();
    body.data = data;
    body.size = want;
    ReserveRoom(buffer_, kReadRoom<Stream>);
    timer_.Arm(Phase::kReadBody, limits_.read_timeout);
    auto [read_ec, n] =
        co_await bhttp::async_read_some(stream_, buffer_, parser_, kTuple);
    timer_.Disarm();
    if (read_ec && read_ec != bhttp::error::need_buffer) {
      ec = read_ec;
      co_return 0;
    }
    co_return want - parser_.get().body().size;
  }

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
  // The body has a declared length, of which `left_` bytes are unread.
  const bool counted_;
  uint64_t left_;
  bool continue_pending_;
  bool failed_ = false;
  bool too_large_ = false;
  bool timed_out_ = false;
  uint64_t received_ = 0;
};

}  // namespace kestrum::http::internal

#endif  // KESTRUM_HTTP_BODY_READER_H_
