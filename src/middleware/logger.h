// Request logging: the access line of every routed request and the panic
// report, written to the process log.
#ifndef KESTRUM_MIDDLEWARE_LOGGER_H_
#define KESTRUM_MIDDLEWARE_LOGGER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "http/handler.h"

namespace kestrum::middleware {

// The log output of one request. Used only by the task serving it; keeps a
// reference to the request, which must outlive it.
class LogEntry : public http::PanicReporter {
 public:
  explicit LogEntry(const http::HttpRequest& req) : req_(req) {}

  // Writes the access line as one process-log entry:
  //   [id] 200 | 2 B | 1.234567ms | host | GET /target
  // ("[id] " only when the request has an ID). In the JSON form the message
  // is "handled request" and the values are fields of their own (status,
  // bytes, duration_ms, host, method, path, remote). Formats nothing while
  // the process log discards its entries.
  void Write(int status, uint64_t bytes, int64_t elapsed_ns);

  // Writes "panic: " and `value` as a source literal (%#v: a text in double
  // quotes) as one entry, then `stack` as a second entry. The text form
  // gives neither a request-ID prefix; the JSON form gives both the
  // request's ID and the level "error".
  void Panic(const base::FormatArg& value, std::string_view stack) override;

 private:
  const http::HttpRequest& req_;
  std::string buf_;
};

// Makes the log entries of the request-logging frame. Stateless.
class Logger {
 public:
  LogEntry NewLogEntry(const http::HttpRequest& req) const {
    return LogEntry(req);
  }
};

// The request-logging frame: hands the inner handler a writer that records
// the status (the first one set; 200 on a write or a stream started before
// any) and counts the body bytes, written or streamed, puts the request's LogEntry into its context for panic
// recovery, and writes the access line when the inner handler has ended,
// also when it throws (the exception then goes on outward).
http::Middleware NewLogger();

// A byte count in IEC units: "9 B", "10 B", "1.5 KiB", "10 KiB",
// "1024 KiB", "1.0 MiB" (one decimal below 10, none from 10 on).
std::string FormatByteCount(uint64_t n);

// A duration in the largest fitting unit with trailing zeros dropped:
// "0s", "850ns", "1.5µs", "1.234567ms", "1m0s", "1h0m0.5s".
std::string FormatDuration(int64_t ns);

}  // namespace kestrum::middleware

#endif  // KESTRUM_MIDDLEWARE_LOGGER_H_
