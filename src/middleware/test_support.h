// Test support for handlers and middleware: a recording response writer and
// a way to run a handler coroutine to its end. Included by tests only.
#ifndef KESTRUM_MIDDLEWARE_TEST_SUPPORT_H_
#define KESTRUM_MIDDLEWARE_TEST_SUPPORT_H_

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace kestrum::middleware::test_support {

// A response writer that records what reaches it.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return headers; }
  void WriteHeader(int code) override {
    status_calls.push_back(code);
    if (status == 0) status = code;
  }
  size_t Write(std::string_view data) override {
    if (status == 0) status = 200;
    // Like the server: a status without a body takes nothing.
    if (status == 204) return 0;
    body += data;
    return data.size();
  }
  http::HeaderMap headers;
  std::vector<int> status_calls;
  int status = 0;
  std::string body;
};

// Runs `h` to its end; the exception that escaped it, if any.
inline std::exception_ptr RunHandler(const http::Handler& h,
                                     http::ResponseWriter& w,
                                     http::HttpRequest& r) {
  boost::asio::io_context io;
  std::exception_ptr escaped;
  boost::asio::co_spawn(io, h(w, r),
                        [&escaped](std::exception_ptr e) { escaped = e; });
  io.run();
  return escaped;
}

}  // namespace kestrum::middleware::test_support

#endif  // KESTRUM_MIDDLEWARE_TEST_SUPPORT_H_
