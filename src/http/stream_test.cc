// Streamed response bodies through the real connection loop: a handler
// streams over a socket pair while the test plays the client.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture.h"
#include "http/served_test_util.h"
#include "http/server.h"

namespace kestrum::http {
namespace {

using namespace std::chrono_literals;  // NOLINT
using Clock = std::chrono::steady_clock;

using test_util::kWaitLimit;
using test_util::Served;

// `wire` with the Date line of its head taken out; fails the test when the
// head had none.
std::string WithoutDate(std::string wire) {
  size_t head_end = wire.find("\r\n\r\n");
  size_t date = wire.find("\r\nDate: ");
  if (date == std::string::npos || date >= head_end) {
    ADD_FAILURE() << "no Date header in " << wire;
    return wire;
  }
  wire.erase(date, wire.find("\r\n", date + 2) - date);
  return wire;
}

// What a streaming handler does, and what its Sends returned.
struct Script {
  int status = 0;  // 0: none set
  HeaderMap headers = {};
  std::vector<std::string> trailer_names = {};
  std::vector<std::string> pieces = {};
  HeaderMap trailers = {};
  bool finish = true;
  bool throw_after = false;  // throws once the pieces are sent
};

Handler Streamer(const Script& s, std::vector<bool>* sent) {
  return [&s, sent](ResponseWriter& w,
                    HttpRequest&) -> boost::asio::awaitable<void> {
    for (const auto& [name, values] : s.headers) w.Header()[name] = values;
    if (s.status != 0) w.WriteHeader(s.status);
    BodyStream* stream = co_await w.StartStream(s.trailer_names);
    if (stream == nullptr) {
      ADD_FAILURE() << "the connection's writer did not stream";
      co_return;
    }
    EXPECT_EQ(w.Write("late"), 0u);
    for (const std::string& piece : s.pieces) {
      sent->push_back(co_await stream->Send(piece));
    }
    if (s.throw_after) throw std::runtime_error("handler failed");
    if (s.finish) co_await stream->Finish(s.trailers);
  };
}

TEST(StreamTest, WireForm) {
  struct Case {
    std::string name;
    std::string request;
    Script script;
    std::string want;
  } cases[] = {
      {"chunked with trailers",
       "GET /run HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {.headers = {{"X-A", {"1"}},
                    {"Content-Length", {"99"}},
                    {"Transfer-Encoding", {"gzip"}},
                    {"X-Split", {"a\r\nInjected: yes"}}},
        .trailer_names = {"x-exit-code", "X-Took"},
        .pieces = {"hello", "", " world", "abcdefghijklmnopqrstuvwxyz"},
        .trailers = {{"x-exit-code", {"0"}}, {"X-Took", {"1\r\n2"}}}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-Split: a  Injected: yes\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: X-Exit-Code, X-Took\r\n"
       "Connection: close\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
       // In the map's order, which sorts "X-Took" before "x-exit-code".
       "0\r\nX-Took: 1  2\r\nX-Exit-Code: 0\r\n\r\n"},
      {"status and type kept, no trailers announced",
       "POST /run HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
       "Content-Length: 3\r\n\r\nabc",
       {.status = 202,
        .headers = {{"Content-Type", {"text/csv"}}},
        .pieces = {"a,b\n"}},
       "HTTP/1.1 202 Accepted\r\nContent-Type: text/csv\r\n"
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "4\r\na,b\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 ends the body by closing",
       "GET /run HTTP/1.0\r\n\r\n",
       {.status = 201,
        .trailer_names = {"X-Exit-Code"},
        .pieces = {"ab", "cd"},
        .trailers = {{"X-Exit-Code", {"0"}}}},
       "HTTP/1.0 201 Created\r\nConnection: close\r\n\r\nabcd"},
      {"HEAD gets the head a GET would have",
       "HEAD /run HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {.trailer_names = {"X-Exit-Code"},
        .pieces = {"not sent"},
        .trailers = {{"X-Exit-Code", {"0"}}}},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: X-Exit-Code\r\nConnection: close\r\n\r\n"},
      {"a status without a body",
       "GET /run HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {.status = 204,
        .trailer_names = {"X-Exit-Code"},
        .pieces = {"not sent"},
        .trailers = {{"X-Exit-Code", {"0"}}}},
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<bool> sent;
    {
      Served served(Streamer(c.script, &sent));
      served.Send(c.request);
      EXPECT_TRUE(served.ReadToEnd()) << c.name << ": " << served.got;
      EXPECT_EQ(WithoutDate(served.got), c.want) << c.name;
    }
    EXPECT_EQ(sent, std::vector<bool>(c.script.pieces.size(), true)) << c.name;
  }
}

// Each piece is on the wire when Send returns: the handler holds back its
// second piece until the client has read the first.
TEST(StreamTest, PieceReachesClientWhileHandlerRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Handler handler = [released](ResponseWriter& w,
                               HttpRequest&) -> boost::asio::awaitable<void> {
    BodyStream* stream = co_await w.StartStream({});
    if (stream == nullptr) co_return;
    co_await stream->Send("first");
    EXPECT_EQ(released.wait_for(kWaitLimit), std::future_status::ready);
    co_await stream->Send("second");
    co_await stream->Finish({});
  };
  Served served(handler);
  served.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  bool first_seen = served.ReadUntil("5\r\nfirst\r\n");
  release.set_value();
  EXPECT_TRUE(first_seen) << served.got;
  EXPECT_EQ(served.got.find("second"), std::string::npos);
  EXPECT_TRUE(served.ReadToEnd());
  EXPECT_TRUE(served.got.ends_with("5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"))
      << served.got;
}

// Whether the connection carries the next request after a stream: two
// requests are sent at once; the second is answered only when the first
// stream ended cleanly on a connection that may be kept.
TEST(StreamTest, ConnectionAfterStream) {
  struct Case {
    std::string name;
    std::string first;  // the first request
    Script script;
    bool second_answered;
    std::string want_end;  // how the first answer ends
  } cases[] = {
      {"finished", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
       {.pieces = {"out"}}, true, "3\r\nout\r\n0\r\n\r\n"},
      {"finished, unread body drained",
       "POST /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       {.pieces = {"out"}}, true, "3\r\nout\r\n0\r\n\r\n"},
      {"handler returns without Finish",
       "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
       {.pieces = {"out"}, .finish = false}, false, "3\r\nout\r\n"},
      {"handler throws", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
       {.pieces = {"out"}, .throw_after = true}, false, "3\r\nout\r\n"},
      {"HTTP/1.0 keep-alive request",
       "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {.pieces = {"out"}}, false, "\r\n\r\nout"},
  };
  for (const Case& c : cases) {
    base::LogCapture log;
    std::vector<bool> sent;
    Handler streamer = Streamer(c.script, &sent);
    Handler handler = [&streamer](ResponseWriter& w, HttpRequest& r)
        -> boost::asio::awaitable<void> {
      if (r.path == "/stream") {
        co_await streamer(w, r);
      } else {
        w.Write("plain");
      }
    };
    Served served(handler);
    served.Send(c.first + "GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
    if (c.second_answered) {
      EXPECT_TRUE(served.ReadUntil("\r\n\r\nplain")) << c.name << ": "
                                                     << served.got;
      served.CloseClient();
    } else {
      EXPECT_TRUE(served.ReadToEnd()) << c.name << ": " << served.got;
    }
    std::string_view got = served.got;
    size_t second = got.find("HTTP/1.1 200 OK", 1);
    EXPECT_EQ(second != std::string::npos, c.second_answered)
        << c.name << ": " << got;
    EXPECT_TRUE(got.substr(0, second).ends_with(c.want_end))
        << c.name << ": " << got;
  }
}

// A client that cannot take the body any more fails the stream: the Send
// that meets it returns false, so does every later one, and the connection
// ends without waiting on anything.
TEST(StreamTest, SendFailsForClientThatCannotTake) {
  struct Case {
    std::string name;
    bool close_client;  // else the client stops reading
    std::string piece;
  } cases[] = {
      {"client gone", true, "x"},
      // Far more than a socket pair buffers, so the write stalls.
      {"client too slow", false, std::string(8 << 20, 'x')},
  };
  for (const Case& c : cases) {
    base::LogCapture log;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<bool> sent;
    Handler handler = [&](ResponseWriter& w,
                          HttpRequest&) -> boost::asio::awaitable<void> {
      BodyStream* stream = co_await w.StartStream({});
      if (stream == nullptr) co_return;
      EXPECT_EQ(released.wait_for(kWaitLimit), std::future_status::ready);
      sent.push_back(co_await stream->Send(c.piece));
      sent.push_back(co_await stream->Send("more"));
      sent.push_back(co_await stream->Send(""));
      co_await stream->Finish({});
    };
    ConnectionLimits limits;
    limits.write_timeout = 200ms;
    Served served(handler, limits);
    served.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(served.ReadUntil("\r\n\r\n")) << c.name;
    if (c.close_client) served.CloseClient();
    release.set_value();
    EXPECT_TRUE(served.Ended()) << c.name;
    EXPECT_EQ(sent, (std::vector<bool>{false, false, false})) << c.name;
    if (!c.close_client) {
      EXPECT_NE(log.Text().find("writing the response from 192.0.2.1:5000 "
                                "timed out"),
                std::string::npos)
          << c.name << ": " << log.Text();
    }
  }
}

}  // namespace
}  // namespace kestrum::http
