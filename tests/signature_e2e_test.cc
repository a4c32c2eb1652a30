// Sender signature rules decided by the real binary: Stripe deliveries,
// refusals with the mismatch code, and a secret file rotated by a reload.
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

constexpr char kNotSatisfied[] = "Hook rules were not satisfied.";
constexpr char kStripeSecret[] = "whsec_e2e_5f1c0b7a";
constexpr char kBody[] = R"({"id":"evt_e2e","type":"charge.succeeded"})";

std::string StripeHooks() {
  return std::string(R"([
  {"id": "stripe", "execute-command": "/bin/echo",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "string", "name": "ran"}],
   "trigger-rule-mismatch-http-response-code": 401,
   "trigger-rule": {"match": {"type": "signature", "scheme": "stripe",
                              "secrets": ["whsec_retired_0000", ")") +
         kStripeSecret + R"("]}}}
])";
}

// A Stripe-Signature value for `body` signed at `t` with `secret`.
std::string StripeHeader(long long t, const std::string& secret,
                         const std::string& body) {
  return "t=" + std::to_string(t) + ",v1=" +
         HmacHex(EVP_sha256(), secret, std::to_string(t) + "." + body);
}

long long Now() { return static_cast<long long>(std::time(nullptr)); }

class SignatureE2E : public SharedServerTest<SignatureE2E> {
 protected:
  static void SetUpTestSuite() { Share(StartServer(StripeHooks())); }
};

TEST_F(SignatureE2E, StripeDeliveries) {
  const long long now = Now();
  const std::string good = StripeHeader(now, kStripeSecret, kBody);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int want_status;
    std::string want_body;
    std::string want_log;  // empty: none checked
  } cases[] = {
      {"good", {{"Stripe-Signature", good}}, kBody, 200, "ran\n", ""},
      {"two signatures, second good",
       {{"Stripe-Signature",
         "t=" + std::to_string(now) + ",v1=" + std::string(64, '0') + ",v1=" +
             good.substr(good.find("v1=") + 3)}},
       kBody, 200, "ran\n", ""},
      {"tampered body", {{"Stripe-Signature", good}}, std::string(kBody) + " ",
       401, kNotSatisfied,
       "signature not verified: no signature in header Stripe-Signature "
       "matches"},
      {"expired",
       {{"Stripe-Signature", StripeHeader(now - 1000, kStripeSecret, kBody)}},
       kBody, 401, kNotSatisfied, "seconds old, beyond the tolerance of 300"},
      {"missing header", {}, kBody, 401, kNotSatisfied,
       "signature not verified: missing header Stripe-Signature"},
  };
  for (const Case& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    HttpResponse r = Request(port(), "POST", "/hooks/stripe", headers, c.body);
    EXPECT_EQ(r.status, c.want_status) << c.name;
    EXPECT_EQ(r.body, c.want_body) << c.name;
    if (!c.want_log.empty()) {
      EXPECT_TRUE(server_->process->WaitForOutput(c.want_log)) << c.name;
    }
  }
  // Neither the secret nor a whole signature reaches the log.
  const std::string log = server_->process->Stderr();
  EXPECT_EQ(log.find(kStripeSecret), std::string::npos);
  EXPECT_EQ(log.find(good.substr(good.find("v1=") + 3)), std::string::npos);
}

// The secret file is read again at each reload; a hooks file whose secret
// file is gone fails to load and the hooks before it stay.
TEST(SignatureReloadE2E, SecretFileRotatesOnReload) {
  TempDir secrets;
  const std::string secret_path = secrets.Write("github", "first-secret\n");
  const std::string hooks =
      R"([{"id": "gh", "response-message": "verified",
           "trigger-rule-mismatch-http-response-code": 403,
           "trigger-rule": {"match": {"type": "signature", "scheme": "github",
                                      "secret-file": ")" +
      secret_path + R"("}}}])";
  auto server = StartServer(hooks);
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  Process& p = *server->process;
  ASSERT_TRUE(p.WaitForOutput("serving hooks on http://"));

  auto deliver = [&](const std::string& secret) {
    return Request(server->port, "POST", "/hooks/gh",
                   {{"X-Hub-Signature-256",
                     "sha256=" + HmacHex(EVP_sha256(), secret, kBody)}},
                   kBody)
        .status;
  };
  EXPECT_EQ(deliver("first-secret"), 200);
  EXPECT_EQ(deliver("second-secret"), 403);

  secrets.Write("github", "second-secret\n");
  p.Signal(SIGUSR1);
  bool rotated = false;
  for (int i = 0; i < 300 && !rotated; ++i) {
    rotated = deliver("second-secret") == 200;
    if (!rotated) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(rotated);
  EXPECT_EQ(deliver("first-secret"), 403);

  // Without its secret file the hooks file does not load; the last good
  // hooks keep serving.
  std::remove(secret_path.c_str());
  p.Signal(SIGUSR1);
  EXPECT_TRUE(p.WaitForOutput("hook \"gh\": cannot read secret-file"));
  EXPECT_EQ(deliver("second-secret"), 200);
}

// Every sender example of the README is a file under examples/signatures/
// that appears in the README word for word; served together, each answers
// the delivery its own shell lines sign, and refuses it once changed.
TEST(SignatureExamplesE2E, ReadmeExamplesVerify) {
  const std::string root = KESTRUM_SOURCE_DIR;
  const std::string readme = ReadText(root + "/README.md");
  const char* names[] = {"github", "gitlab", "gitea", "bitbucket", "stripe",
                         "slack", "standard-webhooks", "shopify", "discord"};
  TempDir dir;
  const std::string secret_path = dir.Write(
      "webhook-secret", "whsec_Y2hhbmdlLW1lLXN0YW5kYXJkLXdlYmhvb2tzLWtleSE=\n");
  std::string hooks;
  std::vector<std::string> scripts;
  for (const char* name : names) {
    std::string text =
        ReadText(root + "/examples/signatures/" + name + ".yaml");
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NE(readme.find("```yaml\n" + text + "```"), std::string::npos)
        << name << ".yaml differs from its README copy";
    std::string script;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("#   ", 0) == 0) script += line.substr(4) + "\n";
    }
    scripts.push_back(script);
    // The example's secret file lives elsewhere on a real host.
    const std::string real_path = "/run/credentials/kestrum/webhook-secret";
    if (size_t at = text.find(real_path); at != std::string::npos) {
      text.replace(at, real_path.size(), secret_path);
    }
    hooks += text + "\n";
  }
  auto server = StartServer(hooks, {}, "hooks.yaml");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  const std::string here = "127.0.0.1:" + std::to_string(server->port);
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::string script = scripts[i];
    for (size_t at = script.find("localhost:9000"); at != std::string::npos;
         at = script.find("localhost:9000", at)) {
      script.replace(at, 14, here);
    }
    ASSERT_NE(script.find(here), std::string::npos) << names[i];
    const std::string out = RunShell(script);
    EXPECT_NE(out.find(" verified\n"), std::string::npos)
        << names[i] << ": " << out << "\n" << server->process->Stderr();
    // The same delivery with one byte more in the body is refused; a token
    // covers no body, so there the token is changed.
    std::string tampered = script;
    const std::string from = i == 1 ? "change-me-gitlab" : "-d \"$BODY\"";
    const std::string to = i == 1 ? "change-me-gitlab2" : "-d \"$BODY \"";
    const size_t at = tampered.find(from, tampered.find("curl"));
    ASSERT_NE(at, std::string::npos) << names[i];
    tampered.replace(at, from.size(), to);
    EXPECT_EQ(RunShell(tampered), kNotSatisfied) << names[i];
  }
}

}  // namespace
}  // namespace kestrum::e2e
