// Test support for handlers and middleware: a recording response writer and
// a way to run a handler coroutine to its end. Included by tests only.
#ifndef KESTRUM_MIDDLEWARE_TEST_SUPPORT_H_
#define KESTRUM_MIDDLEWARE_TEST_SUPPORT_H_

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace kestrum::middleware::test_support {

// A response writer that records what reaches it. It streams only when
// `can_stream` is set: the pieces sent land in `streamed`, and with
// `client_gone` set every Send fails as it would for a client that left.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& Header() override { return headers; }
  void WriteHeader(int code) override {
    status_calls.push_back(code);
    if (status == 0) status = code;
  }
  size_t Write(std::string_view data) override {
    if (status == 0) status = 200;
    // Like the server: a status without a body, or a response whose body
    // is streamed, takes nothing.
    if (status == 204 || started) return 0;
    body += data;
    return data.size();
  }
  boost::asio::awaitable<http::BodyStream*> StartStream(
      std::vector<std::string> names) override {
    if (!can_stream || started) co_return nullptr;
    if (status == 0) status = 200;
    started = true;
    trailer_names = std::move(names);
    co_return &stream_;
  }

  http::HeaderMap headers;
  std::vector<int> status_calls;
  int status = 0;
  std::string body;

  bool can_stream = false;
  bool client_gone = false;
  bool started = false;  // StartStream handed out the stream
  std::vector<std::string> trailer_names;
  std::string streamed;
  bool finished = false;
  http::HeaderMap trailers;

 private:
  class Stream : public http::BodyStream {
   public:
    explicit Stream(RecordingWriter& w) : w_(w) {}
    boost::asio::awaitable<bool> Send(std::string_view data) override {
      if (w_.client_gone) co_return false;
      w_.streamed += data;
      co_return true;
    }
    boost::asio::awaitable<void> Finish(
        const http::HeaderMap& trailers) override {
      w_.finished = true;
      w_.trailers = trailers;
      co_return;
    }

   private:
    RecordingWriter& w_;
  };
  Stream stream_{*this};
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
