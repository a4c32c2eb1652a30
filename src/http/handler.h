// The HTTP request and response as handlers see them, independent of the
// server's wire code.
#ifndef KESTRUM_HTTP_HANDLER_H_
#define KESTRUM_HTTP_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/format.h"
#include "base/result.h"
#include "http/headers.h"

namespace kestrum::http {

// A request body, read as the handler asks for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes into `data`. 0 bytes means the body has ended.
  // An error leaves the rest of the body unreadable.
  virtual boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                            size_t size) = 0;
  // The bytes the body still holds when that is known before reading them
  // (a declared length less what was read; 0 once it has all been read), or
  // nothing. A hint for sizing buffers: a body may end sooner (an error),
  // and a reader may cap the hint of a very large body below its length.
  virtual std::optional<uint64_t> Remaining() const { return std::nullopt; }
};

// A body that is already in memory.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(char* data,
                                                    size_t size) override;
  std::optional<uint64_t> Remaining() const override {
    return body_.size() - offset_;
  }

 private:
  std::string body_;
  size_t offset_ = 0;
};

// Reads the rest of `reader` into `out`, appending, straight into the
// string's memory: the length the reader reports as remaining is reserved
// up front. On an error `out` keeps what was read until then.
boost::asio::awaitable<base::Error> ReadAll(BodyReader& reader,
                                            std::string* out);

// Where a panic while serving a request is reported: the request's own
// log entry, once the request-logging frame has made one.
class PanicReporter {
 public:
  virtual ~PanicReporter() = default;
  // `value` is what was thrown, `stack` the trace where it was caught.
  virtual void Panic(const base::FormatArg& value, std::string_view stack) = 0;
};

// What middleware passes down to handlers beside the request itself.
struct Context {
  // Set by the request-identifier middleware; null before it.
  const std::string* request_id = nullptr;
  // Set by the request-logging frame; read by panic recovery.
  PanicReporter* log_entry = nullptr;
};

// One HTTP request as received.
struct HttpRequest {
  std::string method;           // as sent
  std::string target;           // the request target exactly as sent
  std::string path;             // the decoded path of the target
  std::string raw_query;        // the undecoded query, without "?"
  int version_major = 1;
  int version_minor = 1;
  std::string host;             // the Host header, or the host of an absolute target
  HeaderMap headers;            // canonical names; no Host entry
  std::vector<std::string> transfer_encoding;
  bool close = false;           // the connection closes after this request
  std::string remote_addr;      // the peer: "ip:port", an IPv6 ip in brackets
  // The client a trusted proxy (the peer) forwards for, as a bare address
  // (no port, no brackets) that was parsed before it was stored; empty when
  // the request is the peer's own or no trusted proxy named a client.
  std::string forwarded_for;
  std::map<std::string, std::string, std::less<>> route_vars;
  // The body; never null while the handler runs. Not owned: valid only
  // until the handler returns.
  BodyReader* body = nullptr;
  Context context;
  // Kept until the response has been sent (e.g. a multipart form, whose
  // temporary files go with it).
  std::vector<std::shared_ptr<void>> keep_until_sent;

  // Who sent the request, for logs and address checks: the forwarded
  // client when there is one, else the peer ("ip:port").
  std::string_view ClientAddr() const {
    return forwarded_for.empty() ? std::string_view(remote_addr)
                                 : std::string_view(forwarded_for);
  }
};

// The body of a response sent while it is produced (ResponseWriter::StartStream).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Sends `data` as the next piece of the body, within the write limit.
  // False once the client cannot take it (gone, or slower than the write
  // limit); from then on nothing more is sent and every call returns false
  // at once. Empty `data` sends nothing and returns whether the stream is
  // still good.
  virtual boost::asio::awaitable<bool> Send(std::string_view data) = 0;
  // Ends the body. `trailers` are sent where the framing carries them
  // (chunked, HTTP/1.1); otherwise dropped. Call once, after the last Send.
  virtual boost::asio::awaitable<void> Finish(const HeaderMap& trailers) = 0;
};

// The response as a handler builds it. The status is fixed by the first
// WriteHeader, or by the first Write (200). Headers changed after that have
// no effect. The body is kept and sent when the handler has returned,
// unless the handler streams it (StartStream).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  // Sets `name` (canonicalised) to the single value `value`.
  void SetHeader(std::string_view name, std::string_view value);
  virtual void WriteHeader(int status) = 0;
  // Returns the number of bytes taken.
  virtual size_t Write(std::string_view data) = 0;
  // As Write, for data the caller has no further use for: a writer that
  // keeps the body may take the string over instead of copying it.
  virtual size_t WriteOwned(std::string data) { return Write(data); }
  // Sends the status (200 when none has been set) and the headers now and
  // returns the stream the body goes out on; the names in `trailer_names`
  // are announced in a Trailer header. Null when this writer cannot stream:
  // the caller then writes the body with Write as usual. Call at most once,
  // before any Write; Write after it takes nothing (returns 0). The stream
  // belongs to the writer and is valid until the handler returns.
  virtual boost::asio::awaitable<BodyStream*> StartStream(
      std::vector<std::string> trailer_names);
};

using Handler =
    std::function<boost::asio::awaitable<void>(ResponseWriter&, HttpRequest&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_HANDLER_H_
