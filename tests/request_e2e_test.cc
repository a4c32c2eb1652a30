// Request data through the real server: headers, query, bodies of every
// kind and multipart forms reach a command's arguments.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// Each hook prints what its arguments resolved to, one per line.
constexpr char kHooks[] = R"(
- id: payload
  execute-command: /usr/bin/printf
  include-command-output-in-response: true
  pass-arguments-to-command:
    - {source: string, name: "%s|%s|%s\n"}
    - {source: payload, name: a.b}
    - {source: payload, name: list.1}
    - {source: payload, name: missing}
- id: sources
  execute-command: /usr/bin/printf
  include-command-output-in-response: true
  pass-arguments-to-command:
    - {source: string, name: "%s|%s|%s|%s|%s\n"}
    - {source: header, name: x-token}
    - {source: query, name: q}
    - {source: url, name: q}
    - {source: request, name: METHOD}
    - {source: raw-request-body}
- id: entire
  execute-command: /usr/bin/printf
  include-command-output-in-response: true
  pass-arguments-to-command:
    - {source: string, name: "%s\n%s\n"}
    - {source: entire-payload}
    - {source: entire-query}
- id: json-param
  execute-command: /usr/bin/printf
  include-command-output-in-response: true
  parse-parameters-as-json:
    - {source: header, name: x-data}
    - {source: payload, name: meta}
  pass-arguments-to-command:
    - {source: string, name: "%s|%s\n"}
    - {source: header, name: x-data.id}
    - {source: payload, name: meta.size}
- id: forced-json
  execute-command: /usr/bin/printf
  include-command-output-in-response: true
  incoming-payload-content-type: application/json
  pass-arguments-to-command:
    - {source: string, name: "%s\n"}
    - {source: payload, name: x}
)";

// One server, started from kHooks before the first test, serves every test in this suite; each
// test reaches it through Post, so a test must not depend on log lines or state left by the others
// beyond what it waits for itself.
class RequestE2E : public SharedServerTest<RequestE2E> {
 protected:
  static void SetUpTestSuite() {
    Share(StartServer(kHooks, {}, "hooks.yaml"));
  }
  static HttpResponse Post(const std::string& target, const std::string& type,
                           const std::string& body,
                           std::vector<std::pair<std::string, std::string>>
                               headers = {}) {
    // The header is added only for a non-empty type, so the "" case below sends no Content-Type at
    // all; headers is taken by value, so the caller's list is left as it was.
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return Request(server_->port, "POST", target, headers, body);
  }
};

// Every body goes to the payload hook, which prints a.b, list.1 and missing; for the first JSON
// case that is 1.50 (number text as sent), true, then empty, giving "1.50|true|\n". A literal
// "a.b" key wins over the nested path, + in a form decodes to a space, and repeated XML elements
// become a JSON array.
TEST_F(RequestE2E, BodiesByContentType) {
  struct Case {
    std::string type, body, want;
  } cases[] = {
      {"application/json", R"({"a": {"b": 1.50}, "list": ["x", true]})",
       "1.50|true|\n"},
      {"application/json; charset=utf-8", R"({"a.b": "whole", "a": {"b": 2}})",
       "whole||\n"},
      {"application/x-www-form-urlencoded", "a.b=x+y&list=1", "x y||\n"},
      {"text/xml", "<a><b>t</b></a>", "t||\n"},
      {"application/xml",
       "<?xml version=\"1.0\"?><a x=\"1\"><b>u</b><b>v</b></a>", "[\"u\",\"v\"]||\n"},
      {"text/plain", R"({"a": {"b": 1}})", "||\n"},
      {"", R"({"a": {"b": 1}})", "||\n"},
  };
  // The status stays 200 even for the text/plain and untyped bodies, whose arguments all resolve
  // empty.
  for (const Case& c : cases) {
    HttpResponse r = Post("/hooks/payload", c.type, c.body);
    EXPECT_EQ(r.status, 200) << c.type;
    EXPECT_EQ(r.body, c.want) << c.type << " " << c.body;
  }
  EXPECT_TRUE(server_->process->WaitForOutput(
      "error parsing body payload due to unsupported content type header: "
      "text/plain\n"));
  // With no Content-Type header the logged type is empty, so nothing follows the colon before the
  // newline.
  EXPECT_TRUE(server_->process->WaitForOutput(
      "error parsing body payload due to unsupported content type header: \n"));
}

// A JSON string instead of an object, and a form with a bad percent escape, are each logged, yet
// the command still runs with empty arguments and answers 200.
TEST_F(RequestE2E, BadBodiesAreLoggedAndRulesStillRun) {
  HttpResponse r = Post("/hooks/payload", "application/json", "\"just text\"");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "||\n");
  EXPECT_TRUE(server_->process->WaitForOutput("] error parsing JSON payload "));
  r = Post("/hooks/payload", "application/x-www-form-urlencoded", "a.b=%zz");
  EXPECT_EQ(r.body, "||\n");
  EXPECT_TRUE(server_->process->WaitForOutput("] error parsing form payload "));
}

// The first of two header spellings wins ("tok", not "later"), header names match
// case-insensitively, and the first q value is decoded the same way for both the query and url
// sources.
TEST_F(RequestE2E, OtherSources) {
  HttpResponse r = Post("/hooks/sources?q=a%20b&q=second", "text/plain",
                        "raw body", {{"X-TOKEN", "tok"}, {"x-token", "later"}});
  EXPECT_EQ(r.body, "tok|a b|a b|POST|raw body\n");

  r = Post("/hooks/entire?z=1&a=%3C", "application/json",
           R"({"k": [1, "<&>"], "n": null})");
  EXPECT_EQ(r.body, "{\"k\":[1,\"\\u003c\\u0026\\u003e\"],\"n\":null}\n"
                    "{\"a\":\"\\u003c\",\"z\":\"1\"}\n");
  // A GET with no body and no query gives a null payload and an empty query object.
  r = Request(server_->port, "GET", "/hooks/entire");
  EXPECT_EQ(r.body, "null\n{}\n");
}

// parse-parameters-as-json turns the X-Data header and the meta field from JSON text into objects
// before the dotted names are looked up; forced-json parses a text/plain body as JSON.
TEST_F(RequestE2E, JSONParametersAndForcedContentType) {
  HttpResponse r = Post("/hooks/json-param", "application/json",
                        R"({"meta": "{\"size\": 42}"})",
                        {{"X-Data", R"({"id": "abc"})"}});
  EXPECT_EQ(r.body, "abc|42\n");

  r = Post("/hooks/forced-json", "text/plain", R"({"x": "forced"})");
  EXPECT_EQ(r.body, "forced\n");
}

// Each part gets a delimiter line before it and CRLF after it, then the closing delimiter ends the
// body; boundary XyZ with one part "p" gives "--XyZ\r\np\r\n--XyZ--\r\n".
std::string MultipartBody(const std::string& boundary,
                          const std::vector<std::string>& parts) {
  std::string body;
  for (const std::string& part : parts) {
    body += "--" + boundary + "\r\n" + part + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

TEST_F(RequestE2E, MultipartForms) {
  std::string body = MultipartBody(
      "XyZ",
      {"Content-Disposition: form-data; name=\"list\"\r\n\r\nfirst",
       "Content-Disposition: form-data; name=\"list\"\r\n\r\nsecond",
       "Content-Disposition: form-data; name=\"a\"; filename=\"a.json\"\r\n"
       "Content-Type: application/json\r\n\r\n{\"b\": \"from file\"}",
       "Content-Disposition: form-data; name=\"ignored\"; filename=\"x.json\"\r\n"
       "Content-Type: application/json; charset=utf-8\r\n\r\n{\"b\": 1}"});
  // Of the four parts, only the file part "a" with type application/json is expected in the log as
  // parsed as JSON, which is where a.b's value comes from.
  HttpResponse r =
      Post("/hooks/payload", "multipart/form-data; boundary=XyZ", body);
  EXPECT_EQ(r.status, 200);
  // list is a text field (first value); a.b comes from the JSON file part.
  EXPECT_EQ(r.body, "from file||\n");
  EXPECT_TRUE(server_->process->WaitForOutput(
      "] parsing multipart form file \"a\" as JSON\n"));
  EXPECT_TRUE(server_->process->WaitForOutput("] found multipart form value \"list\""));

  // A spooled file part with invalid JSON: logged, an empty entry, and the
  // command still runs.
  std::string bad = MultipartBody(
      "b", {"Content-Disposition: form-data; name=\"a\"; filename=\"a.json\"\r\n"
            "Content-Type: application/json\r\n\r\n{not json"});
  r = Post("/hooks/payload", "multipart/form-data; boundary=b", bad);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "||\n");
  EXPECT_TRUE(server_->process->WaitForOutput("] error parsing JSON payload file: "));

  // Without a closing delimiter the form cannot be parsed, and the answer is 500 with a fixed
  // message rather than command output.
  r = Post("/hooks/payload", "multipart/form-data; boundary=b",
           "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntruncated");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error occurred while parsing multipart form.");
  EXPECT_TRUE(server_->process->WaitForOutput("] error parsing multipart form: "));
}

TEST(RequestSpoolE2E, LargeFilePartsGoToDiskAndAreRemoved) {
  TempDir tmp;
  // A 16-byte multipart memory limit, with TMPDIR pointed at a fresh directory, makes any larger
  // file part spill to a file that the test can watch.
  auto server = StartServer(kHooks, {"-max-multipart-mem", "16"}, "hooks.yaml",
                            ProcessOptions{.cwd = "", .extra_env = {"TMPDIR=" + tmp.path()}});
  ASSERT_TRUE(server->process->Running());
  // The JSON text is 5009 bytes, far over the 16-byte limit.
  std::string content = "{\"b\": \"" + std::string(5000, 'x') + "\"}";
  std::string body = MultipartBody(
      "B", {"Content-Disposition: form-data; name=\"a\"; filename=\"a.json\"\r\n"
            "Content-Type: application/json\r\n\r\n" + content});
  HttpResponse r = Request(server->port, "POST", "/hooks/payload",
                           {{"Content-Type", "multipart/form-data; boundary=B"}},
                           body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(5000, 'x') + "||\n");
  // The spooled part is gone once the answer has been sent.
  for (int i = 0; i < 100 && !std::filesystem::is_empty(tmp.path()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace kestrum::e2e
