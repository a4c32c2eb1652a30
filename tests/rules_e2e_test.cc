// Trigger rules decided by the real binary: signatures, missing parameters,
// soft signature failures, IP ranges and expressions, over loopback.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// The two bodies the cases compare against exactly: the first comes with status 500 when a rule
// cannot be evaluated, the second with the hook's mismatch code (200 unless configured) when the
// rules evaluate but do not hold.
constexpr char kRulesError[] = "Error occurred while evaluating hook rules.";
constexpr char kNotSatisfied[] = "Hook rules were not satisfied.";
// Must equal the secret of hook "github" in kHooks, because good256 signs kPushBody with this
// value and the server recomputes the HMAC with its configured one.
constexpr char kSecret[] = "It's a Secret to Everybody";
// The signature covers these exact bytes, so the case that appends a single space to the body no
// longer matches good256; its ref also satisfies the "expr" hook's Payload.ref test.
constexpr char kPushBody[] = R"({"ref":"refs/heads/main","after":"abc123"})";
// Must match the expression in hook "expr" character for character, since
// ExpressionReportOnStandardOutput searches stdout for this text verbatim.
constexpr char kExpression[] =
    R"(Headers["X-Github-Event"] == "push" && Payload.ref == "refs/heads/main")";

constexpr char kHooks[] = R"([
  {"id": "github", "response-message": "github ok",
   "trigger-rule": {"and": [
     {"match": {"type": "payload-hmac-sha256", "secret": "It's a Secret to Everybody",
                "parameter": {"source": "header", "name": "X-Hub-Signature-256"}}},
     {"match": {"type": "value", "value": "push",
                "parameter": {"source": "header", "name": "X-Github-Event"}}}]}},
  {"id": "signature-only", "response-message": "signed",
   "trigger-signature-soft-failures": true,
   "trigger-rule": {"match": {"type": "payload-hmac-sha1", "secret": "s",
                   "parameter": {"source": "header", "name": "X-Hub-Signature"}}}},
  {"id": "and-missing", "response-message": "never",
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"and": [
     {"match": {"type": "value", "value": "x",
                "parameter": {"source": "header", "name": "X-Missing"}}},
     {"match": {"type": "value", "value": "abc",
                "parameter": {"source": "url", "name": "token"}}}]}},
  {"id": "not-missing", "response-message": "negated",
   "trigger-rule": {"not": {"match": {"type": "value", "value": "x",
                    "parameter": {"source": "header", "name": "X-Missing"}}}}},
  {"id": "soft", "response-message": "soft ok",
   "trigger-signature-soft-failures": true,
   "trigger-rule": {"or": [
     {"match": {"type": "payload-hmac-sha1", "secret": "s",
                "parameter": {"source": "header", "name": "X-Hub-Signature"}}},
     {"match": {"type": "value", "value": "abc",
                "parameter": {"source": "url", "name": "token"}}}]}},
  {"id": "hard", "response-message": "hard ok",
   "trigger-rule": {"or": [
     {"match": {"type": "payload-hmac-sha1", "secret": "s",
                "parameter": {"source": "header", "name": "X-Hub-Signature"}}},
     {"match": {"type": "value", "value": "abc",
                "parameter": {"source": "url", "name": "token"}}}]}},
  {"id": "loopback", "response-message": "local",
   "trigger-rule": {"match": {"type": "ip-whitelist",
                              "ip-range": "10.0.0.0/8\n 127.0.0.1"}}},
  {"id": "elsewhere", "response-message": "far",
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"match": {"type": "ip-whitelist", "ip-range": "10.0.0.0/8"}}},
  {"id": "bad-range", "response-message": "x",
   "trigger-rule": {"match": {"type": "ip-whitelist", "ip-range": "10.0.0.0/33"}}},
  {"id": "expr", "response-message": "expression ok",
   "trigger-rule": {"match": {"type": "expression",
     "expression": "Headers[\"X-Github-Event\"] == \"push\" && Payload.ref == \"refs/heads/main\""}}},
  {"id": "bad-expr", "response-message": "x",
   "trigger-rule": {"match": {"type": "expression", "expression": "Body == 1"}}}
])";

// One server is started for the whole suite and shared, so every test here talks to the same
// process and its accumulated output.
class RulesE2E : public SharedServerTest<RulesE2E> {
 protected:
  static void SetUpTestSuite() {
    Share(StartServer(kHooks));
  }
};

TEST_F(RulesE2E, Answers) {
  // Built the way a sender signs: "sha256=" followed by the hex HMAC-SHA256 of the exact body
  // under kSecret.
  const std::string good256 =
      "sha256=" + HmacHex(EVP_sha256(), kSecret, kPushBody);
  const std::string json = "application/json";
  // In the table, a missing parameter is a plain mismatch while a present but wrong signature is
  // an error; "several signatures" passes because one comma-separated entry matches; the soft hook
  // treats a bad signature as false inside "or", whereas the hard hook turns the same input into
  // 500.
  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string want_body;
  } cases[] = {
      {"signed push", "/hooks/github",
       {{"Content-Type", json}, {"X-Github-Event", "push"},
        {"X-Hub-Signature-256", good256}},
       kPushBody, 200, "github ok"},
      {"signed push, several signatures", "/hooks/github",
       {{"Content-Type", json}, {"X-Github-Event", "push"},
        {"X-Hub-Signature-256", "sha256=00," + good256}},
       kPushBody, 200, "github ok"},
      {"signed push, other event", "/hooks/github",
       {{"Content-Type", json}, {"X-Github-Event", "issues"},
        {"X-Hub-Signature-256", good256}},
       kPushBody, 200, kNotSatisfied},
      {"bad signature", "/hooks/github",
       {{"Content-Type", json}, {"X-Github-Event", "push"},
        {"X-Hub-Signature-256", "sha256=0123"}},
       kPushBody, 500, kRulesError},
      {"body changed after signing", "/hooks/github",
       {{"Content-Type", json}, {"X-Github-Event", "push"},
        {"X-Hub-Signature-256", good256}},
       std::string(kPushBody) + " ", 500, kRulesError},
      {"no signature header", "/hooks/github",
       {{"Content-Type", json}, {"X-Github-Event", "push"}},
       kPushBody, 200, kNotSatisfied},
      // A lone signature failure at the root is an error even when soft
      // failures are allowed.
      {"lone signature, soft", "/hooks/signature-only",
       {{"X-Hub-Signature", "sha1=00"}}, "x", 500, kRulesError},
      {"and with missing header", "/hooks/and-missing?token=abc", {}, "", 403,
       kNotSatisfied},
      {"not over missing header", "/hooks/not-missing", {}, "", 200, "negated"},
      {"soft failure, other branch holds", "/hooks/soft?token=abc",
       {{"X-Hub-Signature", "sha1=00"}}, "x", 200, "soft ok"},
      {"soft failure, nothing holds", "/hooks/soft?token=no",
       {{"X-Hub-Signature", "sha1=00"}}, "x", 200, kNotSatisfied},
      {"soft rule, missing signature", "/hooks/soft?token=abc", {}, "x", 200,
       "soft ok"},
      {"soft rule, right signature", "/hooks/soft",
       {{"X-Hub-Signature", "sha1=" + HmacHex(EVP_sha1(), "s", "x")}}, "x",
       200, "soft ok"},
      {"hard failure", "/hooks/hard?token=abc",
       {{"X-Hub-Signature", "sha1=00"}}, "x", 500, kRulesError},
      {"ip in list", "/hooks/loopback", {}, "", 200, "local"},
      {"ip not in list", "/hooks/elsewhere", {}, "", 403, kNotSatisfied},
      {"bad ip range", "/hooks/bad-range", {}, "", 500, kRulesError},
      {"expression holds", "/hooks/expr",
       {{"Content-Type", json}, {"X-Github-Event", "push"}}, kPushBody, 200,
       "expression ok"},
      {"expression does not hold", "/hooks/expr",
       {{"Content-Type", json}, {"X-Github-Event", "pull"}}, kPushBody, 200,
       kNotSatisfied},
      {"expression does not compile", "/hooks/bad-expr", {}, "", 500,
       kRulesError},
  };
  // Cases are sent one after another on the shared server, and the case name is attached to each
  // failure message so a failing row can be identified.
  for (const Case& c : cases) {
    HttpResponse r = Request(port(), "POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.want_body) << c.name;
  }
  // Each awaited line comes from a specific case: the success line from "signed push", [0123] from
  // "bad signature", [00] from the sha1=00 cases, X-Missing from the missing-header cases, and the
  // CIDR error from "bad ip range".
  Process& p = *server_->process;
  EXPECT_TRUE(p.WaitForOutput("] github hook triggered successfully\n"));
  EXPECT_TRUE(p.WaitForOutput(
      "] error evaluating hook: invalid payload signatures [0123]\n"));
  EXPECT_TRUE(p.WaitForOutput(
      "] error evaluating hook: invalid payload signatures [00]\n"));
  EXPECT_TRUE(p.WaitForOutput("] parameter node not found: X-Missing"));
  EXPECT_TRUE(p.WaitForOutput(
      "] and-missing got matched, but didn't get triggered because the "
      "trigger rules were not satisfied\n"));
  EXPECT_TRUE(p.WaitForOutput("] not-missing hook triggered successfully\n"));
  EXPECT_TRUE(p.WaitForOutput(
      "] error evaluating hook: invalid CIDR address: 10.0.0.0/33\n"));
}

TEST_F(RulesE2E, ExpressionReportOnStandardOutput) {
  HttpResponse r = Request(
      port(), "POST", "/hooks/expr",
      {{"Content-Type", "application/json"}, {"X-Github-Event", "push"}},
      kPushBody);
  ASSERT_EQ(r.status, 200);
  // The report holds the expression, then the labelled Output, Error and +V sections, where <nil>
  // means no error occurred.
  const std::string want = std::string("Expression ") + kExpression +
                           "\n\nOutput:\ntrue\n\nError:\n<nil>\n+V:\ntrue";
  // Stdout arrives asynchronously after the response, so it is polled every 20 ms for up to 10 s
  // rather than checked once.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->process->Stdout().find(want) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The whole captured stdout is printed on failure to show what the report looked like instead.
  EXPECT_NE(server_->process->Stdout().find(want), std::string::npos)
      << server_->process->Stdout();
}

}  // namespace
}  // namespace kestrum::e2e
