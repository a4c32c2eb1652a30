// The client address behind trusted proxies, and the trace of a trigger rule
// that does not hold, as the real binary shows them over loopback.
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// The exact body the server sends when a trigger rule does not hold. Expect checks it on every 403
// case and the trace test checks it on every refusal, so a 403 caused by anything else fails the
// test.
constexpr char kNotSatisfied[] = "Hook rules were not satisfied.";

// Each hook admits one address range; a refusal is a 403.
constexpr char kRangeHooks[] = R"([
  {"id": "office", "response-message": "office ok",
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"match": {"type": "ip-whitelist", "ip-range": "203.0.113.0/24"}}},
  {"id": "v6", "response-message": "v6 ok",
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"match": {"type": "ip-whitelist", "ip-range": "2001:db8::/32"}}},
  {"id": "loopback", "response-message": "loopback ok",
   "trigger-rule-mismatch-http-response-code": 403,
   "trigger-rule": {"match": {"type": "ip-whitelist", "ip-range": "127.0.0.1"}}}
])";

// One row of a table-driven request: a label for failure output, the hook id that forms the path
// /hooks/<hook>, the headers to send, and the status expected back.
struct Case {
  std::string name;
  std::string hook;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
};

// Posts each case in order to the shared server and checks its status. A 403 must also carry
// kNotSatisfied, which tells a rule refusal apart from other refusals. Failures print the case
// name and the body received.
void Expect(int port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    HttpResponse r = Request(port, "POST", "/hooks/" + c.hook, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kNotSatisfied) << c.name;
    }
  }
}

// Loopback, where the test connects from, is the trusted proxy.
class TrustedProxyE2E : public SharedServerTest<TrustedProxyE2E> {
 protected:
  static void SetUpTestSuite() {
    Share(StartServer(kRangeHooks,
                      {"-trusted-proxies", "127.0.0.0/8, ::1", "-debug"}));
  }
};

TEST_F(TrustedProxyE2E, RulesSeeTheForwardedClient) {
  Expect(port(), {
      {"xff client", "office", {{"X-Forwarded-For", "203.0.113.7"}}, 200},
      {"xff client behind a trusted hop", "office",
       {{"X-Forwarded-For", "203.0.113.7, 127.0.0.9"}}, 200},
      // The proxy appended the peer it saw: what the sender wrote before it
      // is not believed.
      {"xff forged on the left", "office",
       {{"X-Forwarded-For", "203.0.113.7, 198.51.100.1"}}, 403},
      {"forwarded ipv6 client", "v6",
       {{"Forwarded", "for=\"[2001:db8::7]:4711\";proto=https"}}, 200},
      {"forwarded wins over xff", "office",
       {{"Forwarded", "for=198.51.100.1"},
        {"X-Forwarded-For", "203.0.113.7"}}, 403},
      // The proxy is no longer taken for the client...
      {"loopback hook, forwarded client", "loopback",
       {{"X-Forwarded-For", "203.0.113.7"}}, 403},
      // ...unless no client is named.
      {"loopback hook, no header", "loopback", {}, 200},
      {"loopback hook, unknown client", "loopback",
       {{"Forwarded", "for=unknown"}}, 200},
  });
}

TEST_F(TrustedProxyE2E, LogAndDumpShowTheClient) {
  HttpResponse r = Request(port(), "POST", "/hooks/office",
                           {{"X-Forwarded-For", "203.0.113.77"}});
  EXPECT_EQ(r.status, 200);
  // Waiting for both output lines before reading stderr ensures that the searches below see the
  // finished log, not a partial one.
  ASSERT_TRUE(server_->process->WaitForOutput("for 203.0.113.77\n"));
  ASSERT_TRUE(server_->process->WaitForOutput("office hook triggered"));
  const std::string log = server_->process->Stderr();
  // The request line still names the socket peer (loopback, followed by its port after the colon),
  // not the forwarded client.
  EXPECT_NE(log.find("incoming HTTP POST request from 127.0.0.1:"),
            std::string::npos) << log;
  // A separate line ties the forwarded client to the proxy that reported it, again with the
  // proxy's port after the colon.
  EXPECT_NE(log.find("] client 203.0.113.77, forwarded by 127.0.0.1:"),
            std::string::npos) << log;
}

// Another range is trusted: loopback peers are clients, whatever they send.
class UntrustedPeerE2E : public SharedServerTest<UntrustedPeerE2E> {
 protected:
  static void SetUpTestSuite() {
    Share(StartServer(kRangeHooks, {"-trusted-proxies", "192.0.2.0/24"}));
  }
};

// Forged headers change nothing. The office hook refuses because the client is loopback, and the
// loopback hook admits for the same reason.
TEST_F(UntrustedPeerE2E, ForgedHeadersAreIgnored) {
  Expect(port(), {
      {"forged xff", "office", {{"X-Forwarded-For", "203.0.113.7"}}, 403},
      {"forged forwarded", "office", {{"Forwarded", "for=203.0.113.7"}}, 403},
      {"loopback seen through forged xff", "loopback",
       {{"X-Forwarded-For", "203.0.113.7"}}, 200},
      {"loopback seen through forged forwarded", "loopback",
       {{"Forwarded", "for=\"[2001:db8::7]\""}}, 200},
  });
  // Waiting for a loopback trigger line gives the server time to log the requests. The forged
  // address must then be absent from the whole of stderr, so it is neither used nor echoed.
  ASSERT_TRUE(server_->process->WaitForOutput("loopback hook triggered"));
  EXPECT_EQ(server_->process->Stderr().find("203.0.113.7"), std::string::npos);
}

TEST(TrustedProxyOptionE2E, BadRangeIsAnOptionError) {
  // The second list has a valid first range, so a single bad item fails the whole list.
  for (const char* list : {"10.0.0.0/33", "10.0.0.0/8,proxy.example"}) {
    RunResult r = RunToEnd({"-trusted-proxies", list});
    // Exit status 2, together with the flag's name, the quoted value and the usage text, marks a
    // command-line option error rather than a start-up failure.
    EXPECT_EQ(r.status, 2) << list;
    EXPECT_TRUE(r.err.starts_with("invalid value \"" + std::string(list) +
                                  "\" for flag -trusted-proxies: invalid CIDR "
                                  "address: "))
        << r.err;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
  }
}

// Both constants also appear literally in kTracedHooks. The trace test searches the log for each
// of them to prove that neither is ever written.
constexpr char kSecret[] = "trace-secret-never-shown";
constexpr char kExpectedRef[] = "rel-expected-42";

constexpr char kTracedHooks[] = R"([
  {"id": "traced", "response-message": "ran",
   "trigger-rule": {"and": [
     {"match": {"type": "value", "value": "push",
                "parameter": {"source": "header", "name": "X-Event"}}},
     {"match": {"type": "payload-hmac-sha256", "secret": "trace-secret-never-shown",
                "parameter": {"source": "header", "name": "X-Sig"}}},
     {"match": {"type": "value", "value": "rel-expected-42",
                "parameter": {"source": "payload", "name": "ref"}}}]}},
  {"id": "either", "response-message": "ran",
   "trigger-signature-soft-failures": true,
   "trigger-rule": {"and": [
     {"match": {"type": "value", "value": "push",
                "parameter": {"source": "header", "name": "X-Event"}}},
     {"or": [
       {"match": {"type": "payload-hmac-sha1", "secret": "trace-secret-never-shown",
                  "parameter": {"source": "header", "name": "X-Sig"}}},
       {"match": {"type": "ip-whitelist", "ip-range": "192.0.2.0/24"}}]}]}},
  {"id": "negated", "response-message": "ran",
   "trigger-rule": {"not": {"match": {"type": "value", "value": "push",
                    "parameter": {"source": "header", "name": "X-Event"}}}}}
])";

class RuleTraceE2E : public SharedServerTest<RuleTraceE2E> {
 protected:
  static void SetUpTestSuite() {
    // With -x-request-id, each request's X-Request-Id header becomes the bracketed id that the
    // expected trace lines begin with.
    Share(StartServer(kTracedHooks, {"-x-request-id"}));
  }
};

TEST_F(RuleTraceE2E, NamesTheFailingNodeWithoutSecrets) {
  // The ref "dev" differs from the expected value, so "traced" fails at its third child once the
  // first two hold.
  const std::string body = R"({"ref":"dev"})";
  // A correct signature of the exact body is sent, so the cases that send it get past and[1].
  const std::string signature =
      "sha256=" + HmacHex(EVP_sha256(), kSecret, body);
  // A SHA-1 HMAC made with the wrong key fails the OR's first branch, and the range branch fails
  // too. The trace then names the or node as a whole, not one of its branches.
  const std::string wrong_sha1 = "sha1=" + HmacHex(EVP_sha1(), "guess", body);
  struct {
    std::string id, hook;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;  // after "[<id>] <hook> trigger rule not satisfied at "
  } cases[] = {
      {"t-ref", "traced", {{"X-Event", "push"}, {"X-Sig", signature}},
       "and[2] match value on payload ref"},
      {"t-nosig", "traced", {{"X-Event", "push"}},
       "and[1] match payload-hmac-sha256 on header X-Sig"},
      {"t-event", "traced", {{"X-Event", "pull"}, {"X-Sig", signature}},
       "and[0] match value on header X-Event"},
      {"t-or", "either", {{"X-Event", "push"}, {"X-Sig", wrong_sha1}},
       "and[1] or"},
      {"t-not", "negated", {{"X-Event", "push"}}, "not"},
  };
  // Child indexes count from zero. For "traced", and[0] is the event, and[1] the signature and
  // and[2] the payload ref.
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("X-Request-Id", c.id);
    // The JSON content type lets the "payload" source read ref from the body.
    headers.emplace_back("Content-Type", "application/json");
    HttpResponse r = Request(port(), "POST", "/hooks/" + c.hook, headers, body);
    EXPECT_EQ(r.body, kNotSatisfied) << c.id;
    const std::string line = "[" + c.id + "] " + c.hook +
                             " trigger rule not satisfied at " + c.want + "\n";
    EXPECT_TRUE(server_->process->WaitForOutput(line)) << line;
  }
  // The log must hold none of the secret, the expected value or either signature sent. The trace
  // names only node kinds and parameter sources.
  const std::string log = server_->process->Stderr();
  for (const std::string& hidden :
       {std::string(kSecret), std::string(kExpectedRef), signature,
        wrong_sha1}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden << "\n" << log;
  }
  // One line per refusal, and none for a request whose rule holds.
  HttpResponse ok = Request(port(), "POST", "/hooks/negated",
                            {{"X-Event", "pull"}, {"X-Request-Id", "t-held"}});
  EXPECT_EQ(ok.body, "ran");
  // Waiting for the trigger line first gives any refusal line for t-held time to appear, so the
  // absence check below is meaningful.
  ASSERT_TRUE(
      server_->process->WaitForOutput("[t-held] negated hook triggered"));
  EXPECT_EQ(server_->process->Stderr().find("[t-held] negated trigger rule"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrum::e2e
