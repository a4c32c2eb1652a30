// Access lines, request IDs and the -debug dump, seen in the real binary's
// log over loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// "plain" answers "done" (4 bytes) with an extra x-hook header, and "posts" takes only POST, so a
// GET to it gets 405; the byte counts in the access-line checks below come from these messages.
constexpr char kHooks[] = R"([
  {"id": "plain", "response-message": "done",
   "response-headers": [{"name": "x-hook", "value": "h1"}]},
  {"id": "posts", "response-message": "ok", "http-methods": ["POST"]}
])";

// The log lines (stamp included) that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text,
                                   const std::string& needle) {
  // Splits on '\n' and keeps each line that contains the needle; a last line without a newline is
  // still checked, because its end is taken as the text's size, and empty text yields no lines.
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

// The access line of the one request whose line ends in `tail`, without
// the log's prefix and stamp; empty when there is not exactly one.
std::string AccessLine(const std::string& log, const std::string& tail) {
  // Lines that merely contain the tail, such as handler lines, are dropped by the ends_with filter
  // below, so only a line ending in the tail counts.
  std::vector<std::string> lines = LinesWith(log, tail);
  std::vector<std::string> matching;
  for (const std::string& line : lines) {
    if (line.ends_with(tail)) matching.push_back(line);
  }
  if (matching.size() != 1) return "";
  // "[kestrum] YYYY/MM/DD HH:MM:SS " comes first.
  const std::string& line = matching[0];
  // The prefix is "[kestrum] " (10) plus "YYYY/MM/DD " (11) plus "HH:MM:SS " (9), 30 characters in
  // all; a line no longer than that gives empty.
  return line.size() > 30 ? line.substr(30) : "";
}

// The "[id] " that starts `line`, checked to be a generated ID.
std::string GeneratedID(const std::string& line) {
  // Wants "[", six lowercase hex digits, "]" and at least one more character, e.g. "[0a1b2c] " (9
  // characters); "[abcdefgh] 200" fails because index 7 is 'g', not ']'.
  if (line.size() < 9 || line[0] != '[' || line[7] != ']') return "";
  std::string id = line.substr(1, 6);
  if (id.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  return id;
}

// Expected sizes follow the bodies: "/" answers "OK" (2 B), plain "done" (4 B), a GET to posts an
// empty 405 (0 B), and the missing hook "Hook not found." (15 B); the target is matched in the log
// exactly as sent, escapes included.
TEST(MiddlewareE2E, AccessLines) {
  std::unique_ptr<Server> server = StartServer(kHooks);
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  const std::string host = "127.0.0.1:" + std::to_string(server->port);
  struct Case {
    std::string method;
    std::string target;
    int want_status;
    std::string want_fields;  // status and size
  } cases[] = {
      {"GET", "/", 200, "200 | 2 B"},
      {"GET", "/hooks/plain?ref=ma%2Fin&x=%20", 200, "200 | 4 B"},
      {"GET", "/hooks/posts", 405, "405 | 0 B"},
      {"DELETE", "/hooks/nothere", 404, "404 | 15 B"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Request(server->port, c.method, c.target);
    EXPECT_EQ(r.status, c.want_status) << c.target;
    std::string tail = " | " + host + " | " + c.method + " " + c.target;
    // Waiting for the whole tail plus its newline makes sure the line is complete in the captured
    // output before it is parsed.
    ASSERT_TRUE(server->process->WaitForOutput(tail + "\n")) << c.target;
    std::string line = AccessLine(server->process->Stderr(), tail);
    std::string id = GeneratedID(line);
    ASSERT_FALSE(id.empty()) << c.target << ": " << line;
    EXPECT_TRUE(line.starts_with("[" + id + "] " + c.want_fields + " | "))
        << line;
    // Only /hooks/ paths reach a handler that logs "incoming HTTP"; "/" is answered without one.
    if (c.target.starts_with("/hooks/")) {
      // The handler's own lines carry the same ID.
      EXPECT_EQ(LinesWith(server->process->Stderr(),
                          "[" + id + "] incoming HTTP " + c.method)
                    .size(),
                1u)
          << line;
    }
  }

  // HTTP/1.0 without Host: the host field is empty.
  {
    // A raw client is used because the Request helper sends a Host header, as the tails above
    // show; with none, the host field between the bars is empty.
    Client client(server->port);
    ASSERT_TRUE(client.Send("GET /?old=1 HTTP/1.0\r\n\r\n"));
    std::optional<HttpResponse> r = client.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "OK");
    ASSERT_TRUE(server->process->WaitForOutput(" |  | GET /?old=1\n"));
    std::string line = AccessLine(server->process->Stderr(), " |  | GET /?old=1");
    EXPECT_TRUE(line.find("] 200 | 2 B | ") != std::string::npos) << line;
  }

  // The router answers unmatched paths itself: no ID, no access line.
  HttpResponse r = Request(server->port, "GET", "/other");
  EXPECT_EQ(r.status, 404);
  // The later request's access line marks a point by which any line for /other would already have
  // been logged, so the emptiness check below is not a race.
  HttpResponse after = Request(server->port, "GET", "/?after");
  EXPECT_EQ(after.status, 200);
  ASSERT_TRUE(server->process->WaitForOutput("| GET /?after\n"));
  EXPECT_TRUE(LinesWith(server->process->Stderr(), "GET /other").empty())
      << server->process->Stderr();
}

// Without -x-request-id the header is ignored and an ID is generated; with a limit, "abcdefgh" is
// cut to its first 4 characters, and a limit of 8, equal to its length, keeps it whole.
TEST(MiddlewareE2E, RequestIDFromHeader) {
  struct Case {
    std::vector<std::string> args;
    std::string header;
    std::string want;  // empty: a generated ID
  } cases[] = {
      {{}, "abcdefgh", ""},
      {{"-x-request-id"}, "abcdefgh", "abcdefgh"},
      {{"-x-request-id", "-x-request-id-limit", "4"}, "abcdefgh", "abcd"},
      {{"-x-request-id", "-x-request-id-limit", "8"}, "abcdefgh", "abcdefgh"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Server> server = StartServer(kHooks, c.args);
    ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    HttpResponse r = Request(server->port, "GET", "/hooks/plain",
                             {{"x-request-id", c.header}});
    EXPECT_EQ(r.status, 200);
    // The request ID is only logged, never echoed back in the response headers.
    EXPECT_FALSE(r.HasHeader("X-Request-Id"));
    ASSERT_TRUE(server->process->WaitForOutput("| GET /hooks/plain\n"));
    std::string log = server->process->Stderr();
    std::string line = AccessLine(log, "| GET /hooks/plain");
    // A given ID is used directly, since GeneratedID would reject it: "[abcd] 200" has '2', not
    // ']', at index 7.
    std::string id = c.want.empty() ? GeneratedID(line) : c.want;
    ASSERT_FALSE(id.empty()) << line;
    EXPECT_TRUE(line.starts_with("[" + id + "] 200 | 4 B | ")) << line;
    EXPECT_EQ(LinesWith(log, "[" + id + "] incoming HTTP GET request").size(),
              1u)
        << log;
    EXPECT_EQ(LinesWith(log, "[" + id + "] plain got matched").size(), 1u)
        << log;
  }
}

// -debug dumps each request and response as lines marked "> [id]" and "< [id]"; -header X-Test=a
// shows up in the 200 dumps, while the 405 dump is only its status line.
TEST(MiddlewareE2E, DebugBlocks) {
  std::unique_ptr<Server> server =
      StartServer(kHooks, {"-debug", "-x-request-id", "-header", "X-Test=a"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  const std::string host = "127.0.0.1:" + std::to_string(server->port);
  struct Case {
    std::string method;
    std::string id;
    std::string target;
    std::string body;
    std::string want_response;  // with "@" for "[id]"
  } cases[] = {
      {"GET", "get1", "/hooks/plain", "",
       "< @ 200 OK\n< @ X-Hook: h1\n< @ X-Test: a\n< @\n< @ done\n"},
      {"GET", "get2", "/hooks/posts", "", "< @ 405 Method Not Allowed\n"},
      {"POST", "post1", "/hooks/posts", "{\"a\":1}",
       "< @ 200 OK\n< @ X-Test: a\n< @\n< @ ok\n"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Request(server->port, c.method, c.target,
                             {{"X-Request-Id", c.id}, {"X-Custom", " v "}},
                             c.body);
    // Only checks that some answer arrived; the status itself is compared against the access line
    // at the end.
    EXPECT_NE(r.status, 0) << c.id;
    const std::string p = "[" + c.id + "]";
    // Turns every '@' in the expected text into "[id]", e.g. "< @ 200 OK" becomes "< [get1] 200
    // OK".
    auto expand = [&p](const std::string& text) {
      std::string out;
      for (char ch : text) {
        if (ch == '@') {
          out += p;
        } else {
          out += ch;
        }
      }
      return out;
    };
    std::string access_tail = " | " + host + " | " + c.method + " " + c.target;
    ASSERT_TRUE(server->process->WaitForOutput(p + " ")) << c.id;
    ASSERT_TRUE(server->process->WaitForOutput(access_tail + "\n")) << c.id;
    std::string log = server->process->Stderr();

    // Host follows the request line, then the other headers in name order; X-Custom, sent as " v
    // ", is expected with its spaces trimmed, and a blank "> [id] " line precedes any body.
    std::string request_block =
        expand("> @ " + c.method + " " + c.target + " HTTP/1.1\n> @ Host: ") +
        host + "\n" +
        expand("> @ Connection: close\n> @ Connection: close\n");
    if (!c.body.empty()) {
      request_block += expand("> @ Content-Length: ") +
                       std::to_string(c.body.size()) + "\n";
    }
    request_block += expand("> @ X-Custom: v\n> @ X-Request-Id: " + c.id +
                            "\n> @ \n");
    if (!c.body.empty()) request_block += expand("> @ ") + c.body + "\n";
    // The dump lines carry no log prefix; each block comes whole.
    size_t req_at = log.find("\n" + request_block);
    ASSERT_NE(req_at, std::string::npos) << c.id << "\n" << log;
    // Each search starts where the last match was, which enforces the order: request dump, handler
    // line, response dump, access line.
    size_t handler_at = log.find(p + " incoming HTTP " + c.method, req_at);
    ASSERT_NE(handler_at, std::string::npos) << c.id << "\n" << log;
    // The response block ends where the access line's entry begins.
    std::string response_block = expand(c.want_response);
    // Requiring "[kestrum] " right after the block proves nothing else is logged between the
    // response dump and the next entry.
    size_t resp_at = log.find("\n" + response_block + "[kestrum] ", handler_at);
    ASSERT_NE(resp_at, std::string::npos) << c.id << "\n" << log;
    size_t access_at = log.find(access_tail + "\n", resp_at);
    ASSERT_NE(access_at, std::string::npos) << c.id << "\n" << log;
    // Searching from the response block on ties the access line to this case's block rather than
    // an earlier one.
    std::string access = AccessLine(log.substr(resp_at), access_tail);
    EXPECT_TRUE(access.starts_with(p + " " + std::to_string(r.status) + " | "))
        << access;
  }
}

// With only -nopanic nothing reaches stderr; with -logfile the access line goes to the file.
TEST(MiddlewareE2E, NoAccessLineWhenNotVerbose) {
  TempDir dir;
  std::string logfile = dir.path() + "/kestrum.log";
  struct Case {
    std::vector<std::string> args;
    bool want_in_file;
  } cases[] = {
      {{"-nopanic"}, false},
      {{"-nopanic", "-logfile", logfile}, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Server> server = StartServer(kHooks, c.args);
    ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
    EXPECT_EQ(Request(server->port, "GET", "/").body, "OK");
    EXPECT_EQ(Request(server->port, "GET", "/hooks/plain").body, "done");
    if (c.want_in_file) {
      // "] 200 | 4 B | " matches the access line for plain's "done" answer.
      EXPECT_TRUE(server->process->WaitForOutput("] 200 | 4 B | ",
                                                 std::chrono::seconds(10),
                                                 logfile));
    } else {
      // The line would have been written before the answer was sent.
      EXPECT_EQ(server->process->Stderr(), "");
    }
    // In both setups no access line may appear on stderr.
    EXPECT_EQ(server->process->Stderr().find(" | GET /"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrum::e2e
