// The debug dumper: line splitting, the wire-form request dump and the
// request and response blocks around a handler.
#include "middleware/dumper.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "middleware/test_support.h"

namespace kestrum::middleware {
namespace {

using test_support::RecordingWriter;
using test_support::RunHandler;

// Each case starts out with "kept|" to check that AppendPrefixedLines appends to the string rather
// than replacing it.
TEST(DumperTest, LineSplitting) {
  // A 70000-byte line comes out whole under one prefix: lines are not cut at any length.
  const std::string long_line(70000, 'x');
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"", ""},
      {"a", "> a\n"},
      {"a\n", "> a\n"},
      {"a\r\nb", "> a\n> b\n"},
      {"a\n\nb\n", "> a\n> \n> b\n"},
      {"\n", "> \n"},
      {"\r\n\r\n", "> \n> \n"},
      {"a\r", "> a\n"},
      {"\r", "> \n"},
      {"a\rb\n", "> a\\x0db\n"},  // a lone CR stays inside its line
      {"a\r\r\n", "> a\\x0d\n"},
      {"\x1b[2J\tx\n", "> \\x1b[2J\\x09x\n"},
      {long_line + "\nend", "> " + long_line + "\n> end\n"},
  };
  // A "\r" is dropped only directly before "\n" or at the very end: "a\r\r\n" loses one CR and
  // shows the other as \x0d. An empty input adds nothing, while "\n" alone adds one empty line.
  for (const Case& c : cases) {
    std::string out = "kept|";
    AppendPrefixedLines(out, "> ", c.input);
    // Only the first 20 bytes of the input label a failure, which keeps the long case readable.
    EXPECT_EQ(out, "kept|" + c.want) << c.input.substr(0, 20);
  }
}

TEST(DumperTest, RequestDump) {
  struct Case {
    std::string name;
    http::HttpRequest r;
    std::string body;
    std::string want;
  };
  // version_major is left at its default; the expected "HTTP/1.x" lines rely on that default being
  // 1.
  auto make = [](std::string method, std::string target, int minor,
                 std::string host, http::HeaderMap headers,
                 std::vector<std::string> te = {}, bool close = false) {
    http::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version_minor = minor;
    r.host = std::move(host);
    r.headers = std::move(headers);
    r.transfer_encoding = std::move(te);
    r.close = close;
    return r;
  };
  // In the first case the map's Host, Transfer-Encoding and Trailer entries are skipped; Host and
  // Transfer-Encoding are written from their own fields, and the rest follow in name order. The
  // 16-byte body becomes one chunk of size "10" in hex. "gzip,Chunked" still counts as chunked
  // because the last coding is compared without case. An absolute target drops the Host line even
  // with host set, and "  one\r\ntwo \t" becomes "one  two" once line breaks turn into spaces and
  // the ends are trimmed.
  Case cases[] = {
      {"chunked POST",
       make("POST", "/hooks/x?a=1", 1, "example.com",
            {{"X-Multi", {"a", "b"}},
             {"Content-Type", {"application/json"}},
             {"Transfer-Encoding", {"chunked"}},
             {"Trailer", {"X-Sum"}}},
            {"chunked"}),
       "{\"a\":1}\n{\"b\":22}",
       "POST /hooks/x?a=1 HTTP/1.1\r\n"
       "Host: example.com\r\n"
       "Transfer-Encoding: chunked\r\n"
       "Content-Type: application/json\r\n"
       "X-Multi: a\r\n"
       "X-Multi: b\r\n"
       "\r\n"
       "10\r\n{\"a\":1}\n{\"b\":22}\r\n0\r\n\r\n"},
      {"chunked, empty body",
       make("POST", "/", 1, "h", {}, {"gzip", "Chunked"}),
       "",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip,Chunked\r\n"
       "\r\n0\r\n\r\n"},
      {"HTTP/1.0 without Host", make("GET", "/", 0, "", {{"User-Agent", {"t"}}},
                                     {}, true),
       "", "GET / HTTP/1.0\r\nConnection: close\r\nUser-Agent: t\r\n\r\n"},
      {"Connection: close sent", make("GET", "/", 1, "h",
                                      {{"Connection", {"close"}}}, {}, true),
       "",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nConnection: close\r\n"
       "\r\n"},
      {"absolute target", make("GET", "http://other:8/x", 1, "other:8", {}),
       "", "GET http://other:8/x HTTP/1.1\r\n\r\n"},
      {"https target", make("GET", "https://other/x", 1, "other", {}), "",
       "GET https://other/x HTTP/1.1\r\n\r\n"},
      {"values on one line",
       make("PUT", "/", 1, "h",
            {{"X-A", {"  one\r\ntwo \t", "\nthree\r", "  "}}}),
       "body\r\n",
       "PUT / HTTP/1.1\r\nHost: h\r\nX-A: one  two\r\nX-A: three\r\nX-A: \r\n"
       "\r\nbody\r\n"},
      {"empty method", make("", "/p", 1, "h", {}), "",
       "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpRequest(c.r, c.body), c.want) << c.name;
  }
}

// Delivers `data`, then fails.
class FailingReader : public http::BodyReader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<base::Result<size_t>> Read(char* out,
                                                    size_t size) override {
    // Hands out the data over one or more reads, then fails on every read once it is used up, so
    // ReadAll sees "par" and then an error.
    if (data_.empty()) co_return base::Error::New("connection reset");
    size_t n = std::min(size, data_.size());
    data_.copy(out, n);
    data_.erase(0, n);
    co_return n;
  }

 private:
  std::string data_;
};

// A Sink over a scratch file, read back as text.
class FileSink {
 public:
  FileSink() {
    char path[] = "/tmp/kestrum-dumper-test-XXXXXX";
    // mkstemp replaces the X's with a unique name and opens the file; the test fails if it could
    // not.
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    path_ = path;
    sink_ = std::make_shared<base::Sink>(fd, true);
  }
  // The scratch file is removed when the FileSink goes.
  ~FileSink() { unlink(path_.c_str()); }
  std::shared_ptr<base::Sink> sink() const { return sink_; }
  // Reads the whole file as it stands, so a test sees every block the dumper has written by then.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  std::shared_ptr<base::Sink> sink_;
};

TEST(DumperTest, GetWithoutBody) {
  FileSink out;
  std::string id = "a1b2c3";
  http::StringBodyReader empty("");
  http::HttpRequest r;
  r.method = "GET";
  r.target = "/";
  r.host = "localhost:9000";
  r.headers = {{"User-Agent", {"curl/8"}}, {"Accept", {"*/*"}}};
  r.body = &empty;
  r.context.request_id = &id;
  http::Handler root = [](http::ResponseWriter& w,
                             http::HttpRequest&)
      -> boost::asio::awaitable<void> {
    w.Write("OK");
    co_return;
  };
  RecordingWriter w;
  // RunHandler returns null here and non-null in the throwing test below, so null marks a run that
  // did not throw.
  EXPECT_EQ(RunHandler(Dumper(out.sink())(root), w, r), nullptr);
  // Accept comes before User-Agent because headers are dumped in name order. The blank line keeps
  // its trailing space because "> [id] " is written whole, while the response separator "< [id]"
  // has its space trimmed. No status was set, so 200 is shown.
  EXPECT_EQ(out.Text(),
            "> [a1b2c3] GET / HTTP/1.1\n"
            "> [a1b2c3] Host: localhost:9000\n"
            "> [a1b2c3] Accept: */*\n"
            "> [a1b2c3] User-Agent: curl/8\n"
            "> [a1b2c3] \n"
            "< [a1b2c3] 200 OK\n"
            "< [a1b2c3]\n"
            "< [a1b2c3] OK\n");
  EXPECT_EQ(w.body, "OK");
  // The dumper put the original reader back after the handler returned.
  EXPECT_EQ(r.body, &empty);
}

TEST(DumperTest, ResponseBlock) {
  using Action = std::function<void(http::ResponseWriter&)>;
  struct Case {
    std::string name;
    Action act;
    std::string want;
  } cases[] = {
      {"405 without body",
       [](http::ResponseWriter& w) {
         // X-Hook sorts before X-Server in the block.
         w.SetHeader("x-hook", "1");
         w.WriteHeader(405);
       },
       "< [i] 405 Method Not Allowed\n< [i] X-Hook: 1\n< [i] X-Server: k\n"},
      {"unknown code, body lines",
       [](http::ResponseWriter& w) {
         // 299 has no reason text, so the status line is "299 " with a trailing space. The two
         // writes join as "x\r\n\ny", which splits into x, an empty line and y.
         w.WriteHeader(299);
         w.Write("x\r\n");
         w.Write("\ny");
       },
       "< [i] 299 \n< [i] X-Server: k\n< [i]\n< [i] x\n< [i] \n< [i] y\n"},
      {"two values on one line",
       [](http::ResponseWriter& w) {
         // Vary's two values are joined with ", " on one line, and the names come out in the order
         // Content-Type, Vary, X-Server.
         w.Header()["Vary"] = {"Accept", "Origin"};
         w.Header()["Content-Type"] = {"text/plain"};
         w.WriteHeader(500);
       },
       "< [i] 500 Internal Server Error\n< [i] Content-Type: text/plain\n"
       "< [i] Vary: Accept, Origin\n< [i] X-Server: k\n"},
      {"last status set",
       [](http::ResponseWriter& w) {
         // Only the last status set reaches the block.
         w.WriteHeader(201);
         w.WriteHeader(202);
       },
       "< [i] 202 Accepted\n< [i] X-Server: k\n"},
  };
  for (const Case& c : cases) {
    FileSink out;
    std::string id = "i";
    http::StringBodyReader empty("");
    http::HttpRequest r;
    r.method = "GET";
    r.target = "/";
    r.body = &empty;
    r.context.request_id = &id;
    http::Handler inner = [&c](http::ResponseWriter& w,
                                  http::HttpRequest&)
        -> boost::asio::awaitable<void> {
      c.act(w);
      co_return;
    };
    RecordingWriter w;
    // A header the handler never touched still appears in every case, since the dumper lists the
    // whole map of the wrapped writer.
    w.headers["X-Server"] = {"k"};  // set outside, e.g. by the server
    EXPECT_EQ(RunHandler(Dumper(out.sink())(inner), w, r), nullptr) << c.name;
    std::string text = out.Text();
    // A GET with no host, headers or body dumps as its request line and the blank line only.
    const std::string request_block = "> [i] GET / HTTP/1.1\n> [i] \n";
    ASSERT_TRUE(text.starts_with(request_block)) << c.name << "\n" << text;
    EXPECT_EQ(text.substr(request_block.size()), c.want) << c.name;
  }
}

TEST(DumperTest, StreamedBodyInResponseBlock) {
  FileSink out;
  std::string id = "i";
  http::StringBodyReader empty("");
  http::HttpRequest r;
  r.method = "GET";
  r.target = "/";
  r.body = &empty;
  r.context.request_id = &id;
  http::Handler inner = [](http::ResponseWriter& w,
                           http::HttpRequest&) -> boost::asio::awaitable<void> {
    w.SetHeader("X-Hook", "run");
    // Built apart: GCC cannot keep an initializer list's array across a
    // suspension.
    std::vector<std::string> names = {"X-Exit-Code"};
    http::HeaderMap trailers = {{"X-Exit-Code", {"0"}}};
    // StartStream goes through the dumper to the RecordingWriter, which gives a stream here
    // because can_stream is set.
    http::BodyStream* stream = co_await w.StartStream(names);
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr) co_return;
    bool sent1 = co_await stream->Send("line 1\n");
    // Each piece sent is also copied for the dump; the last piece has no line feed yet still forms
    // its own line.
    bool sent2 = co_await stream->Send("line 2");
    EXPECT_TRUE(sent1 && sent2);
    co_await stream->Finish(trailers);
  };
  RecordingWriter w;
  w.can_stream = true;
  EXPECT_EQ(RunHandler(Dumper(out.sink())(inner), w, r), nullptr);
  EXPECT_EQ(w.streamed, "line 1\nline 2");
  EXPECT_TRUE(w.finished);
  // Trailers reach the wrapped writer but are not part of the response block.
  EXPECT_EQ(http::FirstHeader(w.trailers, "X-Exit-Code"), "0");
  EXPECT_EQ(out.Text(),
            "> [i] GET / HTTP/1.1\n> [i] \n"
            "< [i] 200 OK\n< [i] X-Hook: run\n< [i]\n"
            "< [i] line 1\n< [i] line 2\n");
}

// Client text in the request ID, a header value and the body, and handler
// text in the response: each dumped line stays one line with its prefix,
// and no control character other than the line ends reaches the output.
TEST(DumperTest, ClientTextCannotBreakLines) {
  FileSink out;
  // A line feed in the ID would start a new line; in the tag it is escaped as \x0a, so every
  // dumped line keeps one prefix.
  std::string id = "x\n[kestrum] 2026/12/15 10:00:00 id";
  http::StringBodyReader body("{\"a\": \"\x1b[31m\rb\"}\nline 2\u009b\n");
  http::HttpRequest r;
  r.method = "POST";
  r.target = "/hooks/h";
  r.headers = {{"X-Evil", {"v\x1b]0;title\x07"}}};
  r.body = &body;
  r.context.request_id = &id;
  http::Handler inner = [](http::ResponseWriter& w,
                              http::HttpRequest&)
      -> boost::asio::awaitable<void> {
    w.SetHeader("X-Echo", "a\x1b[0m");
    w.Write("out\r\x7f\n");
    co_return;
  };
  RecordingWriter w;
  EXPECT_EQ(RunHandler(Dumper(out.sink())(inner), w, r), nullptr);
  // These are raw strings, so the backslash escapes in p and q are literal text of the expected
  // output. q has no trailing space, so each response line adds its own.
  const std::string p = R"(> [x\x0a[kestrum] 2026/12/15 10:00:00 id] )";
  const std::string q = R"(< [x\x0a[kestrum] 2026/12/15 10:00:00 id])";
  EXPECT_EQ(out.Text(),
            p + "POST /hooks/h HTTP/1.1\n" +
            p + R"(X-Evil: v\x1b]0;title\x07)" "\n" +
            p + "\n" +
            p + R"({"a": "\x1b[31m\x0db"})" "\n" +
            p + R"(line 2\u009b)" "\n" +
            q + " 200 OK\n" +
            q + R"( X-Echo: a\x1b[0m)" "\n" +
            q + "\n" +
            q + R"( out\x0d\x7f)" "\n");
}

TEST(DumperTest, HandlerReadsTheSameBody) {
  FileSink out;
  std::string id = "p1";
  http::StringBodyReader original("{\"ref\":\"main\"}");
  http::HttpRequest r;
  r.method = "POST";
  r.target = "/hooks/deploy";
  r.host = "h";
  r.headers = {{"Content-Length", {"14"}}};
  r.body = &original;
  r.context.request_id = &id;
  std::string seen;
  http::Handler inner = [&seen, &original](http::ResponseWriter& w,
                                              http::HttpRequest& r)
      -> boost::asio::awaitable<void> {
    // The handler reads from the dumper's in-memory copy, not from the original reader, which the
    // dumper has already drained.
    EXPECT_NE(r.body, &original);
    base::Error err = co_await http::ReadAll(*r.body, &seen);
    EXPECT_TRUE(err.ok());
    w.WriteHeader(204);
  };
  RecordingWriter w;
  EXPECT_EQ(RunHandler(Dumper(out.sink())(inner), w, r), nullptr);
  EXPECT_EQ(seen, "{\"ref\":\"main\"}");
  EXPECT_EQ(r.body, &original);
  // Content-Length comes from the header map as it is; a 204 with no body gets no separator or
  // body lines.
  EXPECT_EQ(out.Text(),
            "> [p1] POST /hooks/deploy HTTP/1.1\n"
            "> [p1] Host: h\n"
            "> [p1] Content-Length: 14\n"
            "> [p1] \n"
            "> [p1] {\"ref\":\"main\"}\n"
            "< [p1] 204 No Content\n");
}

TEST(DumperTest, UnreadableBody) {
  FileSink out;
  std::string id = "e1";
  FailingReader failing("par");
  http::HttpRequest r;
  r.method = "POST";
  r.target = "/";
  r.body = &failing;
  r.context.request_id = &id;
  http::BodyReader* handed = nullptr;
  http::Handler inner = [&handed](http::ResponseWriter&,
                                     http::HttpRequest& r)
      -> boost::asio::awaitable<void> {
    handed = r.body;
    co_return;
  };
  RecordingWriter w;
  // The read failed after "par", so no request lines are written: only the tagged error line
  // without a "> " mark, then the response block.
  EXPECT_EQ(RunHandler(Dumper(out.sink())(inner), w, r), nullptr);
  // The handler gets the original reader, which has nothing more to give.
  EXPECT_EQ(handed, &failing);
  EXPECT_EQ(out.Text(),
            "[e1] Error dumping request for debugging: connection reset\n"
            "< [e1] 200 OK\n");
}

TEST(DumperTest, NoResponseBlockWhenHandlerThrows) {
  FileSink out;
  std::string id = "t1";
  http::StringBodyReader body("x");
  http::HttpRequest r;
  r.method = "POST";
  r.target = "/";
  r.body = &body;
  r.context.request_id = &id;
  http::Handler inner = [](http::ResponseWriter& w,
                              http::HttpRequest&)
      -> boost::asio::awaitable<void> {
    w.Write("partial");
    throw std::runtime_error("boom");
    co_return;
  };
  RecordingWriter w;
  // The handler throws after writing, so no response block appears, yet r.body is still restored
  // while the exception unwinds.
  EXPECT_NE(RunHandler(Dumper(out.sink())(inner), w, r), nullptr);
  EXPECT_EQ(r.body, &body);
  EXPECT_EQ(out.Text(), "> [t1] POST / HTTP/1.1\n> [t1] \n> [t1] x\n");
}

TEST(DumperTest, NoDestinationAddsNothing) {
  int calls = 0;
  http::Handler inner = [&calls](http::ResponseWriter&,
                                    http::HttpRequest&)
      -> boost::asio::awaitable<void> {
    ++calls;
    co_return;
  };
  // A null destination returns the inner handler itself; the request has no body reader, and none
  // is needed because nothing reads it.
  http::Handler h = Dumper(nullptr)(inner);
  http::HttpRequest r;
  RecordingWriter w;
  EXPECT_EQ(RunHandler(h, w, r), nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrum::middleware
