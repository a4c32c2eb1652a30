// The request-logging frame, the access line and the panic report.
#include "middleware/logger.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "http/status_text.h"
#include "middleware/request_id.h"

namespace kestrum::middleware {
namespace {

// Passes the pieces of a streamed body on and counts the bytes of those
// that went out.
class CountingStream : public http::BodyStream {
 public:
  // `count`: the status carries a body; without one nothing is sent, as a
  // buffered write of such a response takes nothing.
  CountingStream(http::BodyStream& inner, uint64_t& bytes, bool count)
      : inner_(inner), bytes_(bytes), count_(count) {}

  boost::asio::awaitable<bool> Send(std::string_view data) override {
    bool sent = co_await inner_.Send(data);
    if (sent && count_) bytes_ += data.size();
    co_return sent;
  }

  boost::asio::awaitable<void> Finish(
      const http::HeaderMap& trailers) override {
    co_await inner_.Finish(trailers);
  }

 private:
  http::BodyStream& inner_;
  uint64_t& bytes_;
  const bool count_;
};

// Passes everything on to the writer it wraps and records what the client
// will get: the first status and the number of body bytes taken, written or
// streamed.
class CountingWriter : public http::ResponseWriter {
 public:
  explicit CountingWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::HeaderMap& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    // The status is fixed by the first call; later ones would only make
    // the line disagree with what was sent.
    if (status_ != 0) return;
    status_ = status;
    inner_.WriteHeader(status);
  }

  size_t Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    size_t n = inner_.Write(data);
    bytes_ += n;
    return n;
  }

  size_t WriteOwned(std::string data) override {
    if (status_ == 0) WriteHeader(200);
    size_t n = inner_.WriteOwned(std::move(data));
    bytes_ += n;
    return n;
  }

  boost::asio::awaitable<http::BodyStream*> StartStream(
      std::vector<std::string> trailer_names) override {
    http::BodyStream* inner =
        co_await inner_.StartStream(std::move(trailer_names));
    if (inner == nullptr) co_return nullptr;
    // The head went out with 200 when no status was set.
    if (status_ == 0) status_ = 200;
    stream_.emplace(*inner, bytes_, http::BodyAllowedForStatus(status_));
    co_return &*stream_;
  }

  int status() const { return status_; }
  uint64_t bytes() const { return bytes_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  uint64_t bytes_ = 0;
  std::optional<CountingStream> stream_;
};

// Appends the `width` digits of `fraction` (leading zeros kept) after a
// decimal point, without trailing zeros; nothing when all are zero.
void AppendFraction(std::string& out, uint64_t fraction, int width) {
  char digits[9];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int kept = width;
  while (kept > 0 && digits[kept - 1] == '0') --kept;
  if (kept == 0) return;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(kept));
}

}  // namespace

std::string FormatByteCount(uint64_t n) {
  // Below 1024 the rounding changes nothing: the plain number.
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"B",   "KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  // The largest power of 1024 not above n, found with integers so that
  // exact powers land in their own unit.
  int e = 0;
  uint64_t unit = 1;
  while (e < 6 && n / unit >= 1024) {
    unit *= 1024;
    ++e;
  }
  double v = std::floor(static_cast<double>(n) / static_cast<double>(unit) * 10 +
                        0.5) /
             10;
  // %.0f rounds an exact half to the even neighbour (10.5 KiB is "10 KiB").
  return base::Format(v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[e]);
}

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so that the most negative value fits too.
  uint64_t d = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    d = 0 - d;
  }
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro,
                     kSecond = 1000 * kMilli, kMinute = 60 * kSecond,
                     kHour = 60 * kMinute;
  if (d < kMicro) {
    out += std::to_string(d);
    out += "ns";
  } else if (d < kMilli) {
    out += std::to_string(d / kMicro);
    AppendFraction(out, d % kMicro, 3);
    out += "\xC2\xB5s";  // U+00B5 MICRO SIGN
  } else if (d < kSecond) {
    out += std::to_string(d / kMilli);
    AppendFraction(out, d % kMilli, 6);
    out += "ms";
  } else {
    if (d >= kHour) {
      out += std::to_string(d / kHour);
      out += 'h';
    }
    if (d >= kMinute) {
      out += std::to_string(d / kMinute % 60);
      out += 'm';
    }
    uint64_t seconds = d % kMinute;
    out += std::to_string(seconds / kSecond);
    AppendFraction(out, seconds % kSecond, 9);
    out += 's';
  }
  return out;
}

void LogEntry::Write(int status, uint64_t bytes, int64_t elapsed_ns) {
  // Every request passes here: with the log silenced, build nothing.
  if (!base::log::Enabled()) return;
  if (base::log::CurrentFormat() == base::LogFormat::kJSON) {
    const std::string id = GetReqID(req_.context);
    const base::log::AccessFields fields{.status = status,
                                         .bytes = bytes,
                                         .duration_ns = elapsed_ns,
                                         .host = req_.host,
                                         .method = req_.method,
                                         .path = req_.target,
                                         .remote = req_.ClientAddr()};
    base::log::WriteEntry({.message = "handled request",
                           .has_request_id = !id.empty(),
                           .request_id = id,
                           .access = &fields});
    return;
  }
  // "[id] %03d | %s | %s | %s | %s %s", put together by hand: this runs
  // once per request whenever the log is on. The ID, host, method and target
  // are the client's text, escaped so that they keep to this one line.
  buf_.clear();
  std::string id = GetReqID(req_.context);
  if (!id.empty()) {
    buf_.push_back('[');
    base::AppendEscapedControls(buf_, id);
    buf_.append("] ");
  }
  if (status >= 0 && status <= 999) {
    buf_.push_back(static_cast<char>('0' + status / 100));
    buf_.push_back(static_cast<char>('0' + status / 10 % 10));
    buf_.push_back(static_cast<char>('0' + status % 10));
  } else {
    base::AppendFormat(buf_, "%03d", status);
  }
  buf_.append(" | ").append(FormatByteCount(bytes));
  buf_.append(" | ").append(FormatDuration(elapsed_ns));
  buf_.append(" | ");
  base::AppendEscapedControls(buf_, req_.host);
  buf_.append(" | ");
  base::AppendEscapedControls(buf_, req_.method);
  buf_.push_back(' ');
  base::AppendEscapedControls(buf_, req_.target);
  base::log::Write(buf_);
}

void LogEntry::Panic(const base::FormatArg& value, std::string_view stack) {
  if (!base::log::Enabled()) return;
  // A line of its own, without the request-ID prefix.
  std::string line = "panic: ";
  base::AppendFormatArgs(line, "%#v", &value, 1,
                         base::ArgText::kEscapeControls);
  if (base::log::CurrentFormat() == base::LogFormat::kJSON) {
    // Both entries carry the request's ID, so that a reader can tie the
    // report to its access line.
    const std::string id = GetReqID(req_.context);
    for (std::string_view message : {std::string_view(line), stack}) {
      base::log::WriteEntry({.message = message,
                             .level = base::log::Level::kError,
                             .has_request_id = !id.empty(),
                             .request_id = id});
    }
    return;
  }
  base::log::Write(line);
  base::log::Write(stack);
}

http::Middleware NewLogger() {
  return [](http::Handler next) -> http::Handler {
    return [logger = Logger(), next = std::move(next)](
               http::ResponseWriter& w,
               http::HttpRequest& r) -> boost::asio::awaitable<void> {
      using Clock = std::chrono::steady_clock;
      LogEntry entry = logger.NewLogEntry(r);
      CountingWriter counting(w);
      http::PanicReporter* outer = r.context.log_entry;
      r.context.log_entry = &entry;
      // The clock is read only when the line will be written.
      const bool timed = base::log::Enabled();
      Clock::time_point start = timed ? Clock::now() : Clock::time_point();
      auto finish = [&] {
        r.context.log_entry = outer;
        int64_t elapsed =
            timed ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                        Clock::now() - start)
                        .count()
                  : 0;
        entry.Write(counting.status(), counting.bytes(), elapsed);
      };
      try {
        co_await next(counting, r);
      } catch (...) {
        // Nothing inside caught it: the line is still written, and the
        // exception goes on to the server.
        finish();
        throw;
      }
      finish();
    };
  };
}

}  // namespace kestrum::middleware
