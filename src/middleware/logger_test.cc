// The access line, its byte and duration forms, and panic reports through
// the request-logging frame and the recovery middleware.
#include "middleware/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "base/log_capture.h"
#include "base/strings.h"
#include "middleware/recovery.h"
#include "middleware/test_support.h"

namespace kestrum::middleware {
namespace {

using test_support::RecordingWriter;
using test_support::RunHandler;

// The cases follow FormatByteCount's steps. The unit is picked by integer division before any
// rounding, so 1048575 stays in KiB: 1023.999 rounds to 1024.0 and prints as "1024 KiB" instead of
// moving up to MiB. 10239 is 9.999 KiB, which rounds to 10.0; since that is not below 10 it takes
// the no-decimal form "10 KiB". The largest value is capped at EiB (e stops at 6), where it comes
// to just under 16 and rounds to "16 EiB".
TEST(FormatByteCountTest, IECUnits) {
  struct Case {
    uint64_t input;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10239, "10 KiB"},
      {10240, "10 KiB"},
      {10752, "10 KiB"},   // 10.5: the half goes to the even neighbour
      {11776, "12 KiB"},   // 11.5
      {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"},
      {1073741823, "1024 MiB"},
      {1073741824, "1.0 GiB"},
      {1099511627776, "1.0 TiB"},
      {1125899906842624, "1.0 PiB"},
      {1152921504606846976, "1.0 EiB"},
      {18446744073709551615ull, "16 EiB"},
  };
  // The input is streamed into the failure message so that a failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatByteCount(c.input), c.want) << c.input;
  }
}

// Hours are never folded into days, so 90061 s prints as "25h1m1s". From one second up, the
// seconds field is always written, so a whole minute gives "1m0s". INT64_MIN is negated as an
// unsigned value: its magnitude, 2^63 ns, splits into 2562047h47m16.854775808s without
// overflowing.
TEST(FormatDurationTest, LargestUnitTrailingZerosDropped) {
  struct Case {
    int64_t input;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1001, "1.001\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {1000001, "1.000001ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {1000000001, "1.000000001s"},
      {60000000000, "1m0s"},
      {61500000000, "1m1.5s"},
      {3600000000000, "1h0m0s"},
      {3600500000000, "1h0m0.5s"},
      {90061000000000, "25h1m1s"},
      {-1500, "-1.5\xC2\xB5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // Each case runs on its own, and a failure reports its input.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.input), c.want) << c.input;
  }
}

using CapturedLog = base::LogCapture;

// Only method, target and host are set; the context and remote address keep their defaults, so
// there is no request ID and no log entry.
http::HttpRequest MakeRequest(const std::string& method,
                                 const std::string& target,
                                 const std::string& host) {
  http::HttpRequest r;
  r.method = method;
  r.target = target;
  r.host = host;
  return r;
}

// The duration changes from run to run. Each case therefore checks the text before it and after it
// exactly, and checks only the shape of the duration. "nothing written" leaves the status at 0,
// which the access line prints as "000".
TEST(LoggerTest, AccessLine) {
  using Action = std::function<void(http::ResponseWriter&)>;
  struct Case {
    std::string name;
    std::string id;
    std::string target;
    std::string host;
    Action act;
    std::string want_start;  // the fields before the duration
    std::string want_end;    // the fields after it
  } cases[] = {
      {"ok without status", "a1b2c3", "/", "localhost:9000",
       [](http::ResponseWriter& w) { w.Write("OK"); },
       "[a1b2c3] 200 | 2 B", "localhost:9000 | GET /"},
      {"405 without body", "a1b2c3", "/hooks/x", "h",
       [](http::ResponseWriter& w) { w.WriteHeader(405); },
       "[a1b2c3] 405 | 0 B", "h | GET /hooks/x"},
      {"nothing written", "id", "/", "h", [](http::ResponseWriter&) {},
       "[id] 000 | 0 B", "h | GET /"},
      {"no request id", "", "/", "h",
       [](http::ResponseWriter& w) { w.Write("abc"); }, "200 | 3 B",
       "h | GET /"},
      {"target as sent", "id", "/hooks/a%20b?ref=ma%2Fin&x", "h",
       [](http::ResponseWriter&) {}, "[id] 000 | 0 B",
       "h | GET /hooks/a%20b?ref=ma%2Fin&x"},
      {"no host", "id", "/", "", [](http::ResponseWriter&) {},
       "[id] 000 | 0 B", " | GET /"},
      {"client text escaped", "i\nd", "/a\x1b[2J\r", "h\x7f\u009b",
       [](http::ResponseWriter&) {}, R"([i\x0ad] 000 | 0 B)",
       R"(h\x7f\u009b | GET /a\x1b[2J\x0d)"},
      {"bytes the writer took", "id", "/", "h",
       [](http::ResponseWriter& w) {
         // After a 204 the recording writer takes no body bytes, so Write returns 0. The line
         // counts 0 B, not the 7 bytes handed in, because the counting writer adds what the inner
         // writer reports.
         w.WriteHeader(204);
         w.Write("dropped");
       },
       "[id] 204 | 0 B", "h | GET /"},
      {"large body", "id", "/", "h",
       [](http::ResponseWriter& w) {
         // 1536 bytes is 1.5 × 1024, which is below 10 KiB, so it keeps one decimal.
         w.Write(std::string(1536, 'x'));
       },
       "[id] 200 | 1.5 KiB", "h | GET /"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    http::Handler inner = [&c](http::ResponseWriter& w,
                                  http::HttpRequest& r)
        -> boost::asio::awaitable<void> {
      // While the inner handler runs, the context points at the frame's LogEntry, so a recovery
      // frame inside could report a panic through it.
      EXPECT_NE(r.context.log_entry, nullptr) << c.name;
      c.act(w);
      co_return;
    };
    http::HttpRequest r = MakeRequest("GET", c.target, c.host);
    // The case with an empty id runs with no ID at all, so the line gets no "[id] " prefix.
    r.context.request_id = c.id.empty() ? nullptr : &c.id;
    RecordingWriter w;
    // RunHandler hands back the exception that escaped the handler, or null when none did.
    EXPECT_EQ(RunHandler(NewLogger()(inner), w, r), nullptr) << c.name;
    // When the frame finishes, it puts back the context's previous entry, which here is none.
    EXPECT_EQ(r.context.log_entry, nullptr) << c.name;

    // Each request produces exactly one entry in the text form.
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << log.Text();
    const std::string& line = lines[0];
    ASSERT_TRUE(line.starts_with(c.want_start + " | ")) << c.name << ": " << line;
    ASSERT_TRUE(line.ends_with(" | " + c.want_end)) << c.name << ": " << line;
    // The duration starts after want_start and its " | " (3 characters). Its length is the line
    // minus both known parts and both separators (6 characters). For "[id] 000 | 0 B | 2µs | h |
    // GET /" that gives "2µs".
    std::string duration =
        line.substr(c.want_start.size() + 3,
                    line.size() - c.want_start.size() - c.want_end.size() - 6);
    EXPECT_FALSE(duration.empty()) << c.name << ": " << line;
    // Every unit the duration can take ("ns", "µs", "ms", "s") ends in "s", and the form never
    // contains a space.
    EXPECT_TRUE(duration.ends_with("s")) << c.name << ": " << line;
    EXPECT_EQ(duration.find(' '), std::string::npos) << c.name << ": " << line;
  }
}

// Only the first status counts, both for what is sent and for what the line shows. Both writes
// still count toward the bytes: 2 + 2 = 4 B.
TEST(LoggerTest, StatusFixedByFirstCall) {
  CapturedLog log;
  http::Handler inner = [](http::ResponseWriter& w,
                              http::HttpRequest&)
      -> boost::asio::awaitable<void> {
    // A write with no status set sends 200 first, so the 404 and 500 that follow are dropped by
    // the counting writer.
    w.Write("ab");
    w.WriteHeader(404);
    w.WriteHeader(500);
    w.Write("cd");
    co_return;
  };
  http::HttpRequest r = MakeRequest("POST", "/", "h");
  RecordingWriter w;
  RunHandler(NewLogger()(inner), w, r);
  // The write sent 200 first; the later calls never reach the server.
  EXPECT_EQ(w.status_calls, std::vector<int>{200});
  EXPECT_EQ(w.body, "abcd");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("200 | 4 B | ")) << log.Lines()[0];
}

TEST(LoggerTest, AccessLineOfStreamedBody) {
  struct Case {
    std::string name;
    bool can_stream;
    bool client_gone;
    int status;  // set before the stream starts; 0 for none
    std::string want_start;
  } cases[] = {
      {"200 sent with the head", true, false, 0, "200 | 1.5 KiB"},
      {"status set first", true, false, 201, "201 | 1.5 KiB"},
      {"status without a body", true, false, 204, "204 | 0 B"},
      {"client gone", true, true, 0, "200 | 0 B"},
      {"writer cannot stream", false, false, 0, "200 | 1.5 KiB"},
  };
  // The empty middle piece adds no bytes. 1000 + 536 = 1536 gives "1.5 KiB". With a 204, counting
  // is turned off for the stream, so the line shows 0 B. When the client is gone, Send returns
  // false and nothing is counted.
  const std::vector<std::string> pieces = {std::string(1000, 'a'), "",
                                           std::string(536, 'b')};
  for (const Case& c : cases) {
    CapturedLog log;
    http::Handler inner = [&c, &pieces](http::ResponseWriter& w,
                                        http::HttpRequest&)
        -> boost::asio::awaitable<void> {
      if (c.status != 0) w.WriteHeader(c.status);
      // Built apart: GCC cannot keep an initializer list's array across a
      // suspension.
      std::vector<std::string> names = {"X-Exit-Code"};
      http::HeaderMap trailers = {{"X-Exit-Code", {"0"}}};
      http::BodyStream* stream = co_await w.StartStream(names);
      EXPECT_EQ(stream != nullptr, c.can_stream) << c.name;
      for (const std::string& piece : pieces) {
        if (stream == nullptr) {
          // When the writer cannot stream, StartStream yields null and the handler falls back to
          // plain writes. These are counted the same way and give the same line.
          w.Write(piece);
        } else {
          bool sent = co_await stream->Send(piece);
          EXPECT_EQ(sent, !c.client_gone) << c.name;
        }
      }
      if (stream != nullptr) co_await stream->Finish(trailers);
    };
    http::HttpRequest r = MakeRequest("GET", "/hooks/run", "h");
    RecordingWriter w;
    // These flags choose whether the recording writer hands out a stream and whether its Send
    // reports failure.
    w.can_stream = c.can_stream;
    w.client_gone = c.client_gone;
    EXPECT_EQ(RunHandler(NewLogger()(inner), w, r), nullptr) << c.name;
    ASSERT_EQ(log.Lines().size(), 1u) << c.name << "\n" << log.Text();
    EXPECT_TRUE(log.Lines()[0].starts_with(c.want_start + " | "))
        << c.name << ": " << log.Lines()[0];
    if (c.can_stream) {
      // Everything reached the writer beneath as it was sent.
      EXPECT_EQ(w.trailer_names, std::vector<std::string>{"X-Exit-Code"})
          << c.name;
      EXPECT_EQ(w.streamed, c.client_gone ? "" : pieces[0] + pieces[2])
          << c.name;
      EXPECT_TRUE(w.finished) << c.name;
      EXPECT_EQ(http::FirstHeader(w.trailers, "X-Exit-Code"), "0") << c.name;
    }
  }
}

// No recovery frame is present here. The exception passes through the logging frame's catch, which
// writes the line and then rethrows.
TEST(LoggerTest, LineWrittenWhenNothingCatches) {
  CapturedLog log;
  http::Handler inner = [](http::ResponseWriter& w,
                              http::HttpRequest&)
      -> boost::asio::awaitable<void> {
    w.WriteHeader(202);
    throw std::runtime_error("escapes");
    co_return;
  };
  http::HttpRequest r = MakeRequest("GET", "/", "h");
  RecordingWriter w;
  std::exception_ptr escaped = RunHandler(NewLogger()(inner), w, r);
  ASSERT_NE(escaped, nullptr);
  // The previous log entry is restored on the throw path as well.
  EXPECT_EQ(r.context.log_entry, nullptr);
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  // The 202 was recorded before the throw, and no body was written.
  EXPECT_TRUE(log.Lines()[0].starts_with("202 | 0 B | ")) << log.Lines()[0];
}

// A type with no formatting of its own: the panic line shows its qualified name followed by
// "{...}".
struct Custom {
  int field = 7;
};

// The 500 answer's body, "Internal Server Error\n", is 22 bytes. After "part" was written first,
// the count is 26. When streaming had started, only the 4 streamed bytes are counted, because the
// late answer is not put on the stream.
TEST(LoggerTest, PanicReport) {
  using Thrower = std::function<void()>;
  // What the handler sends before it panics.
  enum class First { kNothing, kWrite, kStream };
  struct Case {
    std::string name;
    First first;
    Thrower thrower;
    std::string want_panic;  // the first line
    std::string want_access;  // the access line up to the duration
  } cases[] = {
      {"standard exception", First::kNothing,
       [] { throw std::runtime_error("boom"); }, "panic: \"boom\"",
       "[abc] 500 | 22 B | "},
      {"text with escapes", First::kNothing,
       [] { throw "say \"hi\"\tnow"; }, "panic: \"say \\\"hi\\\"\\tnow\"",
       "[abc] 500 | 22 B | "},
      {"string", First::kNothing, [] { throw std::string("s"); },
       "panic: \"s\"", "[abc] 500 | 22 B | "},
      {"number", First::kNothing, [] { throw 42; }, "panic: 42",
       "[abc] 500 | 22 B | "},
      {"record", First::kNothing, [] { throw Custom{}; },
       "panic: kestrum::middleware::(anonymous namespace)::Custom{...}",
       "[abc] 500 | 22 B | "},
      {"after a partial answer", First::kWrite,
       [] { throw Panic("late"); }, "panic: \"late\"", "[abc] 202 | 26 B | "},
      // The head is out: nothing is put on top of the stream, which the
      // server then cuts short.
      {"after the body started streaming", First::kStream,
       [] { throw Panic("late"); }, "panic: \"late\"", "[abc] 202 | 4 B | "},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    http::Handler inner = [&c](http::ResponseWriter& w,
                                  http::HttpRequest&)
        -> boost::asio::awaitable<void> {
      if (c.first == First::kWrite) {
        w.WriteHeader(202);
        w.Write("part");
      } else if (c.first == First::kStream) {
        w.WriteHeader(202);
        http::BodyStream* stream = co_await w.StartStream({});
        EXPECT_NE(stream, nullptr) << c.name;
        if (stream != nullptr) co_await stream->Send("part");
      }
      c.thrower();
      co_return;
    };
    // The logging frame sits outside the recovery frame. That way the recovery frame finds the
    // LogEntry in the context, and the access line shows the status and bytes that recovery wrote.
    http::Handler h = NewLogger()(Recoverer()(inner));
    std::string id = "abc";
    http::HttpRequest r = MakeRequest("GET", "/hooks/x", "h");
    r.context.request_id = &id;
    RecordingWriter w;
    w.can_stream = true;
    // Recovery catches the exception, so none reaches the caller.
    EXPECT_EQ(RunHandler(h, w, r), nullptr) << c.name;
    switch (c.first) {
      case First::kNothing:
        EXPECT_EQ(w.status_calls, std::vector<int>{500}) << c.name;
        EXPECT_EQ(w.body, "Internal Server Error\n") << c.name;
        break;
      case First::kWrite:
        // The 500 that comes late is not passed on by the counting writer.
        EXPECT_EQ(w.status_calls, std::vector<int>{202}) << c.name;
        EXPECT_EQ(w.body, "partInternal Server Error\n") << c.name;
        break;
      case First::kStream:
        EXPECT_EQ(w.status_calls, std::vector<int>{202}) << c.name;
        EXPECT_EQ(w.streamed, "part") << c.name;
        EXPECT_FALSE(w.finished) << c.name;
        EXPECT_TRUE(w.headers.empty()) << c.name;
        break;
    }

    std::vector<std::string> lines = log.Lines();
    // At least three lines: the panic line, one or more stack frames, and the access line last.
    ASSERT_GE(lines.size(), 3u) << c.name << "\n" << log.Text();
    EXPECT_EQ(lines.front(), c.want_panic) << c.name;
    EXPECT_TRUE(lines.back().starts_with(c.want_access))
        << c.name << ": " << lines.back();
    // Between them the stack, one frame a line, only the first stamped.
    std::string text = log.Text();
    // The search starts after the panic line, so only the stack text is checked for the first
    // frame and for the capturing function.
    size_t stack_at = text.find('\n') + 1;
    EXPECT_NE(text.find(" 0# ", stack_at), std::string::npos) << text;
    EXPECT_NE(text.find("CurrentStack", stack_at), std::string::npos) << text;
    // Each line between the first and the last is a frame. After trimming it must start with one
    // or more digits followed by "# ".
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      std::string_view frame = base::TrimSpace(lines[i]);
      size_t digits = frame.find_first_not_of("0123456789");
      EXPECT_TRUE(digits > 0 && digits != std::string_view::npos &&
                  frame.substr(digits).starts_with("# "))
          << c.name << ": " << lines[i];
    }
  }
}

// In the JSON form the access line's values are typed fields of their own,
// and both entries of a panic report carry the request's ID.
TEST(LoggerTest, JSONEntries) {
  // The ID, target and host contain a quote and a newline. The entries still parse as JSON and
  // give back the exact values, so the JSON form escapes them itself.
  struct Case {
    std::string name;
    bool panics;
    std::vector<std::string> want_msgs;  // each entry's msg, in order
    int want_status;
    uint64_t want_bytes;
  } cases[] = {
      {"answer", false, {"handled request"}, 201, 5},
      {"panic", true, {"panic: \"boom\"", "", "handled request"}, 500, 22},
  };
  for (const Case& c : cases) {
    std::string text;
    {
      CapturedLog log;
      // The format is switched back to text inside the capture's scope, so later tests see the
      // text form again.
      base::log::SetFormat(base::LogFormat::kJSON);
      http::Handler inner =
          [&c](http::ResponseWriter& w,
               http::HttpRequest&) -> boost::asio::awaitable<void> {
        if (c.panics) throw std::runtime_error("boom");
        w.WriteHeader(201);
        w.Write("hello");
        co_return;
      };
      std::string id = "i\"d";
      http::HttpRequest r =
          MakeRequest("POST", "/hooks/x?a=\"b\"&c=%0a", "h\nost");
      // The remote address is set only here; it shows up as the JSON access entry's "remote"
      // field.
      r.remote_addr = "[::1]:4242";
      r.context.request_id = &id;
      RecordingWriter w;
      EXPECT_EQ(RunHandler(NewLogger()(Recoverer()(inner)), w, r), nullptr);
      base::log::SetFormat(base::LogFormat::kText);
      text = log.Text();
    }
    std::vector<std::string> lines = base::Split(text, "\n");
    // Each entry ends in a newline, so the split leaves an empty last piece.
    ASSERT_EQ(lines.back(), "") << c.name;
    lines.pop_back();
    ASSERT_EQ(lines.size(), c.want_msgs.size()) << c.name << "\n" << text;
    for (size_t i = 0; i < lines.size(); ++i) {
      rapidjson::Document doc;
      doc.Parse(lines[i].c_str());
      ASSERT_FALSE(doc.HasParseError()) << c.name << ": " << lines[i];
      ASSERT_TRUE(doc.IsObject() && doc.HasMember("msg")) << lines[i];
      EXPECT_STREQ(doc["request_id"].GetString(), "i\"d") << lines[i];
      // The access entry is always the last one and has level "info". The panic line and the stack
      // before it are "error" entries.
      const bool access = i + 1 == lines.size();
      EXPECT_STREQ(doc["level"].GetString(), access ? "info" : "error")
          << lines[i];
      std::string msg = doc["msg"].GetString();
      // An empty expected message marks the stack entry. Its frames vary, so only their presence
      // and the line breaks are checked.
      if (c.want_msgs[i].empty()) {
        // The stack: one entry, its frames on lines of their own.
        EXPECT_NE(msg.find("CurrentStack"), std::string::npos) << msg;
        EXPECT_NE(msg.find('\n'), std::string::npos) << msg;
      } else {
        EXPECT_EQ(msg, c.want_msgs[i]) << c.name;
      }
      // Only the access entry carries the typed access fields.
      EXPECT_EQ(doc.HasMember("status"), access) << lines[i];
      if (!access) continue;
      ASSERT_TRUE(doc["status"].IsInt() && doc["bytes"].IsUint64() &&
                  doc["duration_ms"].IsNumber())
          << lines[i];
      EXPECT_EQ(doc["status"].GetInt(), c.want_status) << c.name;
      // 5 is the length of "hello". In the panic case, 22 is the length of the recovery frame's
      // body.
      EXPECT_EQ(doc["bytes"].GetUint64(), c.want_bytes) << c.name;
      EXPECT_STREQ(doc["host"].GetString(), "h\nost");
      EXPECT_STREQ(doc["method"].GetString(), "POST");
      EXPECT_STREQ(doc["path"].GetString(), "/hooks/x?a=\"b\"&c=%0a");
      EXPECT_STREQ(doc["remote"].GetString(), "[::1]:4242");
    }
  }
}

}  // namespace
}  // namespace kestrum::middleware
