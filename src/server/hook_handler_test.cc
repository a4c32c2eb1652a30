// The hook handler: its answers for each way a request can go, and the
// method check and configured status codes.
#include "server/hook_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log_capture.h"
#include "hook/hooks_file.h"
#include "http/response.h"
#include "middleware/test_support.h"

namespace kestrum::server {
namespace {

using middleware::test_support::RecordingWriter;

// Each case pairs the hook's own list with the server-wide list. An empty hook list falls back to
// the server list, and when both are empty any method passes, PATCH and OPTIONS included. Hook
// entries are trimmed and upper-cased, so " post " admits POST. The request method is compared as
// sent, so "post" is refused. A hook list replaces the server list outright: a hook listing PUT
// refuses POST even though the server allows it.
TEST(HookHandlerTest, MethodAllowed) {
  struct Case {
    std::vector<std::string> hook_methods;
    std::string server_methods;
    std::string method;
    bool want;
  } cases[] = {
      {{}, "", "PATCH", true},
      {{}, "", "OPTIONS", true},
      {{" post "}, "", "POST", true},
      {{" post "}, "", "GET", false},
      {{"post"}, "", "post", false},
      {{}, "POST,GET", "GET", true},
      {{}, "POST,GET", "PUT", false},
      {{}, "POST,", "", false},
      {{"PUT"}, "POST,GET", "POST", false},
      {{"PUT"}, "POST,GET", "PUT", true},
      {{}, "\tPOST", "POST", false},
  };
  // The trailing comma in "POST," gives no entry that an empty method matches. The tab-led server
  // entry "\tPOST" does not match POST either, so both of those cases refuse.
  for (const Case& c : cases) {
    hook::Hook h;
    h.HTTPMethods = c.hook_methods;
    EXPECT_EQ(HookHandler::MethodAllowed(h, c.server_methods, c.method), c.want)
        << c.server_methods << " " << c.method;
  }
}

// Codes the table knows (201, 418, 100) are sent as given. 299, 306 and -1 are unknown, so
// status() stays 0, the unset value, rather than taking a fallback.
TEST(HookHandlerTest, WriteHttpResponseCode) {
  struct Case {
    int64_t code;
    int want;
  } cases[] = {{201, 201}, {299, 0}, {306, 0}, {-1, 0}, {418, 418}, {100, 100}};
  for (const Case& c : cases) {
    http::BufferedResponse r(false);
    writeHttpResponseCode(r, "id", "hook", c.code);
    EXPECT_EQ(r.status(), c.want) << c.code;
  }
}

// The hooks the handler answers for; `marker` is the file the background
// hook writes.
std::string HooksText(const std::string& marker) {
  // Each hook serves one case of Answers; mismatch and mismatch-code differ only in the configured
  // mismatch status. The /33 range of rule-error cannot be an IPv4 prefix, so evaluating the rule
  // fails. The background hook's last argument is the marker path spliced between two raw strings,
  // which sh -c sees as $0.
  return R"(
- id: post-only
  execute-command: /bin/true
  http-methods: [POST]
- id: mismatch
  execute-command: /bin/true
  trigger-rule:
    match: {type: value, value: secret, parameter: {source: header, name: X-Token}}
- id: mismatch-code
  execute-command: /bin/true
  trigger-rule-mismatch-http-response-code: 403
  trigger-rule:
    match: {type: value, value: secret, parameter: {source: header, name: X-Token}}
- id: rule-error
  execute-command: /bin/true
  trigger-rule:
    match: {type: ip-whitelist, ip-range: 10.0.0.0/33}
- id: greet
  execute-command: /bin/sh
  include-command-output-in-response: true
  success-http-response-code: 201
  response-headers: [{name: X-Test, value: b}]
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 'printf "<b>%s</b>" "$0"'}
    - {source: payload, name: who}
- id: fail-with-output
  execute-command: /bin/sh
  include-command-output-in-response: true
  include-command-output-in-response-on-error: true
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 'echo oops; exit 3'}
- id: fail
  execute-command: /bin/false
  include-command-output-in-response: true
  response-headers: [{name: Content-Type, value: application/json}]
- id: background
  execute-command: /bin/sh
  response-message: started
  success-http-response-code: 202
  pass-arguments-to-command:
    - {source: string, name: -c}
    - {source: string, name: 'echo ran > "$0"'}
    - {source: string, name: ')" +
         marker + "'}\n";
}

// A registry with the hooks above, the -header X-Test=a setting and a way
// to send one request through the handler.
class HookHandlerAnswerTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and returns null on failure, so dir_ is set only once the
  // directory exists. The parsed hooks are installed under the file name "hooks.yaml". The
  // server-wide X-Test header is set to a, and the greet hook's own response header b takes its
  // place in greet's answers.
  void SetUp() override {
    char dir[] = "/tmp/kestrum-hook-handler-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    marker_ = dir_ + "/marker";
    auto hooks = std::make_shared<hook::Hooks>();
    ASSERT_TRUE(hook::ParseHooks(HooksText(marker_), hooks->list()).ok());
    registry_.Lock().Install("hooks.yaml", std::move(hooks));
    settings_.responseHeaders.headers.push_back({"X-Test", "a"});
  }
  // remove_all takes the marker file along with the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The defaults make {"nope"} a POST with no Content-Type and an empty body.
  struct Sent {
    Sent(std::string id, std::string method = "POST",
         std::string content_type = "", std::string body = "")
        : id(std::move(id)),
          method(std::move(method)),
          content_type(std::move(content_type)),
          body(std::move(body)) {}
    std::string id;
    std::string method;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
  };

  // Runs the handler, background runs included, bounded in time.
  RecordingWriter Send(const Sent& sent) {
    // The request keeps only pointers to body and rid, so both live on this frame until the
    // handler has finished.
    http::StringBodyReader body(sent.body);
    http::HttpRequest r;
    r.method = sent.method;
    r.remote_addr = "127.0.0.1:40000";
    r.route_vars["id"] = sent.id;
    r.body = &body;
    std::string rid = "rid";
    r.context.request_id = &rid;
    if (!sent.content_type.empty()) {
      r.headers["Content-Type"].push_back(sent.content_type);
    }
    RecordingWriter w;
    // A fresh handler is built for each request, without metrics or a queue, so every run goes
    // through scheduler_ and no delivery memory carries over between requests.
    HookHandler handler(settings_, registry_, scheduler_, runs_);
    boost::asio::io_context io;
    bool done = false;
    // done is set whether the coroutine finished or threw. run_for returns when io runs out of
    // work or after ten seconds. BackgroundRunRunsTheCommand reads the marker right after Send, so
    // it relies on the run having finished within this window.
    boost::asio::co_spawn(io, handler(w, r),
                          [&done](std::exception_ptr) { done = true; });
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done) << "the handler did not finish in time";
    return w;
  }

  Settings settings_;
  hook::Registry registry_;
  exec::Scheduler scheduler_{0, 1000};
  exec::RunSettings runs_;
  std::string dir_;
  std::string marker_;
  base::LogCapture log_;
};

// Several cases are easy to misread. An unsupported content type is logged, yet greet still runs
// with an empty who, giving <b></b>. A multipart body that fails to parse gets 500 carrying the
// server-wide X-Test a instead of greet's b. fail-with-output exits 3 and its output becomes the
// 500 body, while fail gets the fixed message as text/plain in place of its configured
// application/json. The 404 and 405 answers carry no X-Test at all.
TEST_F(HookHandlerAnswerTest, Answers) {
  constexpr char kNotSatisfied[] = "Hook rules were not satisfied.";
  constexpr char kCommandFailed[] =
      "Error occurred while executing the hook's command. Please check your "
      "logs for more details.";
  struct Case {
    std::string name;
    Sent sent;
    int status;
    std::string body;
    std::string x_test;        // the X-Test header; empty: none
    std::string content_type;  // the Content-Type header; empty: none
    std::string log;           // a log line that must be written
  } cases[] = {
      {"unknown hook", {"nope"}, 404, "Hook not found.", "", "",
       "[rid] incoming HTTP POST request from 127.0.0.1:40000"},
      {"wrong method", {"post-only", "GET"}, 405, "", "", "",
       "[rid] HTTP GET method not allowed for hook \"post-only\""},
      {"rules not satisfied", {"mismatch"}, 200, kNotSatisfied, "a", "",
       "[rid] mismatch got matched, but didn't get triggered because the "
       "trigger rules were not satisfied"},
      {"rules not satisfied, mismatch code", {"mismatch-code"}, 403,
       kNotSatisfied, "a", "", "[rid] mismatch-code got matched"},
      {"rule error", {"rule-error"}, 500,
       "Error occurred while evaluating hook rules.", "a", "",
       "[rid] error evaluating hook: "},
      {"synchronous success, JSON payload",
       {"greet", "POST", "application/json; charset=utf-8", R"({"who":"you"})"},
       201, "<b>you</b>", "b", "", "[rid] greet hook triggered successfully"},
      {"synchronous success, form payload",
       {"greet", "POST", "application/x-www-form-urlencoded", "who=me"}, 201,
       "<b>me</b>", "b", "", "[rid] greet got matched"},
      {"unsupported content type", {"greet", "POST", "text/plain", "who=me"},
       201, "<b></b>", "b", "",
       "[rid] error parsing body payload due to unsupported content type "
       "header: text/plain"},
      // The JSON test comes before the multipart one, whose body is left
      // unread: the JSON parser sees an empty body.
      {"multipart boundary holding json",
       {"greet", "POST", "multipart/form-data; boundary=json", "{}"}, 201,
       "<b></b>", "b", "", "[rid] error parsing JSON payload "},
      {"multipart form that does not parse",
       {"greet", "POST", "multipart/form-data; boundary=x", "garbage"}, 500,
       "Error occurred while parsing multipart form.", "a", "",
       "[rid] error parsing multipart form: "},
      {"synchronous failure with output", {"fail-with-output"}, 500, "oops\n",
       "a", "", "[rid] fail-with-output hook triggered successfully"},
      {"synchronous failure without output", {"fail"}, 500, kCommandFailed,
       "a", "text/plain; charset=utf-8", "[rid] fail got matched"},
      {"background run", {"background"}, 202, "started", "a", "",
       "[rid] background hook triggered successfully"},
  };
  // A new capture per case means the wanted line must come from this request. Lines are matched by
  // substring, so a case may give only a prefix such as "error evaluating hook: ".
  for (const Case& c : cases) {
    base::LogCapture log;
    RecordingWriter w = Send(c.sent);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // An absent header reads as empty, which the cases use to mean none.
    EXPECT_EQ(http::FirstHeader(w.headers, "X-Test"), c.x_test) << c.name;
    EXPECT_EQ(http::FirstHeader(w.headers, "Content-Type"), c.content_type)
        << c.name;
    bool logged = false;
    for (const std::string& line : log.Lines()) {
      if (line.find(c.log) != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged) << c.name << ": no log line with " << c.log;
  }
}

// The answer alone cannot show that the command ran; the marker's first line, written by echo ran,
// does.
TEST_F(HookHandlerAnswerTest, BackgroundRunRunsTheCommand) {
  RecordingWriter w = Send({"background"});
  EXPECT_EQ(w.body, "started");
  std::ifstream marker(marker_);
  std::string content;
  std::getline(marker, content);
  EXPECT_EQ(content, "ran");
}

}  // namespace
}  // namespace kestrum::server
