// Routing, the HTTP server core and the hook handler's answers, over
// loopback against the real binary.
#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// Hooks covering one answer rule each: " post " is trimmed and matched against upper-case POST
// only; 299 is not a known code; 204 drops the message; "headers" overrides both the server-wide
// X-Test and the content type; "a/b" holds a slash; the empty ID is reached at "/hooks/".
constexpr char kHooks[] = R"([
  {"id": "plain", "response-message": "done"},
  {"id": "html", "response-message": "<html><body>hi</body></html>"},
  {"id": "posts", "response-message": "ok", "http-methods": [" post "]},
  {"id": "created", "success-http-response-code": 201, "response-message": "made"},
  {"id": "odd-code", "success-http-response-code": 299, "response-message": "x"},
  {"id": "empty", "success-http-response-code": 204, "response-message": "gone"},
  {"id": "headers", "response-message": "h",
   "response-headers": [{"name": "x-test", "value": "b"},
                        {"name": "Content-Type", "value": "application/json"}]},
  {"id": "a/b", "response-message": "slashes"},
  {"id": "", "response-message": "empty id"}
])";

// One server is shared by every test in the suite; each -header pair is added to hook answers, as
// X-Test=a shows.
class HttpE2E : public SharedServerTest<HttpE2E> {
 protected:
  static void SetUpTestSuite() {
    Share(StartServer(kHooks,
                      {"-header", "X-Test=a", "-header", "x-server=kestrum"}));
  }
};

// Paths with "//", "." or ".." are redirected with 301 to the cleaned path, keeping the query.
// "/hooks" without a slash, upper case and "%0A" (a decoded line feed) get the router's 404, while
// "%61" decodes to "a" before matching. An unknown hook gets the handler's own 404 text instead.
TEST_F(HttpE2E, Routing) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"/", 200, "OK", ""},
      {"/hooks/plain", 200, "done", ""},
      {"/hooks/a//b", 301, "", "/hooks/a/b"},
      {"/hooks/./plain?x=1", 301, "", "/hooks/plain?x=1"},
      {"/x/../hooks/plain", 301, "", "/hooks/plain"},
      {"/hooks/a/b", 200, "slashes", ""},
      {"/hooks/", 200, "empty id", ""},
      {"/hooks", 404, "404 page not found\n", ""},
      {"/HOOKS/plain", 404, "404 page not found\n", ""},
      {"/other", 404, "404 page not found\n", ""},
      {"/hooks/a%0Ab", 404, "404 page not found\n", ""},
      {"/hooks/pl%61in", 200, "done", ""},
      {"/hooks/nothere", 404, "Hook not found.", ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = Request(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    // Only the router's own 404 body carries the plain-text type and nosniff, so only those cases
    // check them.
    if (c.status == 404 && c.body.starts_with("404 page")) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// "/" answers every method, with no server-wide headers.
TEST_F(HttpE2E, RootAnswersAnyMethod) {
  for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) {
    HttpResponse r = Request(port(), method, "/");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "OK") << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // The router's own answers pass no middleware: no -header headers.
    EXPECT_FALSE(r.HasHeader("X-Test"));
  }
}

// Empty content type and X-Test mean the header is absent: 405 answers carry neither, 204 has no
// type, the unknown-hook 404 skips the -header headers, and "headers" turns X-Test from "a" into
// "b".
TEST_F(HttpE2E, HookAnswers) {
  struct Case {
    std::string method, id;
    int status;
    std::string body, content_type, x_test;
  } cases[] = {
      {"GET", "plain", 200, "done", "text/plain; charset=utf-8", "a"},
      {"GET", "html", 200, "<html><body>hi</body></html>",
       "text/html; charset=utf-8", "a"},
      {"POST", "posts", 200, "ok", "text/plain; charset=utf-8", "a"},
      {"GET", "posts", 405, "", "", ""},
      {"post", "posts", 405, "", "", ""},
      {"GET", "created", 201, "made", "text/plain; charset=utf-8", "a"},
      {"GET", "odd-code", 200, "x", "text/plain; charset=utf-8", "a"},
      {"GET", "empty", 204, "", "", "a"},
      {"GET", "headers", 200, "h", "application/json", "b"},
      {"GET", "missing", 404, "Hook not found.", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = Request(port(), c.method, "/hooks/" + c.id);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.id;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.id;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << c.method << " " << c.id;
    EXPECT_EQ(r.Header("X-Test"), c.x_test) << c.method << " " << c.id;
  }
  // The log must give the reason behind the 405 and the 299 fallback to 200.
  EXPECT_TRUE(server_->process->WaitForOutput(
      "] HTTP GET method not allowed for hook \"posts\"\n"));
  EXPECT_TRUE(server_->process->WaitForOutput(
      "] odd-code got matched, but the configured return code 299 is unknown - "
      "defaulting to 200\n"));
  EXPECT_TRUE(server_->process->WaitForOutput("] plain hook triggered successfully\n"));
}

TEST_F(HttpE2E, KeepAliveAndPipelining) {
  Client c(port());
  std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.Send(one + one + "GET /hooks/plain HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"OK", "OK", "done"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_FALSE(r->HasHeader("Connection"));
  }
}

// An HTTP/1.0 request without keep-alive is closed after its answer. With "Connection: keep-alive"
// the header is echoed and the connection takes a second request.
TEST_F(HttpE2E, Http10) {
  Client c(port());
  ASSERT_TRUE(c.Send("GET /hooks/plain HTTP/1.0\r\n\r\n"));
  std::string raw = c.ReadToClose();
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\ndone")) << raw;

  Client k(port());
  ASSERT_TRUE(k.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = k.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "keep-alive");
  ASSERT_TRUE(k.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(k.Read());
}

// A chunked body is decoded before the hook sees it. With "Expect: 100-continue" an interim 100
// arrives before any body is sent, then the final answer follows.
TEST_F(HttpE2E, ChunkedBodyAndExpectContinue) {
  Client c(port());
  ASSERT_TRUE(c.Send(
      "POST /hooks/posts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "\r\n5\r\nhello\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  Client e(port());
  ASSERT_TRUE(e.Send(
      "POST /hooks/posts HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n"));
  auto interim = e.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(e.Send("hello"));
  auto final_answer = e.Read();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200);
  EXPECT_EQ(final_answer->body, "ok");
}

// Each case is bad request syntax: a missing request line, two Content-Length values, no Host in
// HTTP/1.1, a bad percent escape, a header without a colon. Either a 400 is sent before the close,
// or the connection closes with no bytes.
TEST_F(HttpE2E, MalformedRequestsGet400AndClose) {
  const char* raws[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
  };
  for (const char* raw : raws) {
    Client c(port());
    ASSERT_TRUE(c.Send(raw));
    std::string out = c.ReadToClose();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n") ||
                out.empty())
        << raw << "\n" << out;
  }
  // A bad chunk in a body: the request is answered (the handler sees the
  // bytes before the fault) and the connection is closed, not kept.
  Client c(port());
  ASSERT_TRUE(c.Send(
      "POST /hooks/posts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "\r\n3\r\nabc\r\nzz\r\n"));
  // Under five seconds shows the close follows the bad chunk, not a timeout waiting for more body.
  auto start = std::chrono::steady_clock::now();
  std::string out = c.ReadToClose();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_TRUE(server_->process->WaitForOutput("error reading the request body: "));
  // The server goes on serving.
  EXPECT_EQ(Request(port(), "GET", "/").body, "OK");
}

// Each case starts its own server. An empty prefix serves hooks at "/x", and "api/hooks" moves
// them off "/hooks"; with "/hooks", a prefix that starts with a slash, "/hooks/x" is expected to
// give 404.
TEST(HttpPrefixE2E, UrlPrefixes) {
  constexpr char kX[] = R"([{"id": "x", "response-message": "x!"}])";
  struct Case {
    std::string prefix, target;
    int status;
    std::string body;
  } cases[] = {
      {"", "/x", 200, "x!"},
      {"", "/", 200, "OK"},
      {"api/hooks", "/api/hooks/x", 200, "x!"},
      {"api/hooks", "/hooks/x", 404, "404 page not found\n"},
      {"/hooks", "/hooks/x", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto server = StartServer(kX, {"-urlprefix", c.prefix});
    ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    HttpResponse r = Request(server->port, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.prefix << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.prefix << " " << c.target;
  }
}

// The server-wide list is trimmed and matched against upper-case names; "post" in lower case and
// the unlisted PUT both get 405.
TEST(HttpMethodsE2E, ServerWideMethods) {
  constexpr char kX[] = R"([{"id": "x", "response-message": "x!"}])";
  auto server = StartServer(kX, {"-http-methods", " post , Get "});
  ASSERT_TRUE(server->process->Running());
  EXPECT_EQ(Request(server->port, "POST", "/hooks/x").status, 200);
  EXPECT_EQ(Request(server->port, "GET", "/hooks/x").status, 200);
  EXPECT_EQ(Request(server->port, "PUT", "/hooks/x").status, 405);
  EXPECT_EQ(Request(server->port, "post", "/hooks/x").status, 405);
}

}  // namespace
}  // namespace kestrum::e2e
