// Hooks files expanded as templates (-template) by the real binary: values
// from the environment reach hooks and rules, and a broken template loads no
// hooks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

// Quotes, backslashes, an apostrophe and characters js escapes: a value that
// breaks the JSON document unless the template escapes it.
constexpr char kSecret[] = R"(se"cr\et' <&=> \"x)";
// Quotes, a backslash, an apostrophe and angle brackets. After js escaping in the template, the
// message must come back byte for byte as the hook's response.
constexpr char kMessage[] = R"(hello "world" \ it's <done>)";
constexpr char kBody[] = R"({"ref":"refs/heads/main"})";

// js escaping keeps the secret's and message's quotes inside their JSON strings. range over 2
// yields 0 and 1, giving numbered-0 and numbered-1, whose printf padding answers "000" and "001".
// The unset variable expands to nothing, giving "[]".
constexpr char kHooks[] = R"([
  {"id": "signed", "response-message": "signed ok",
   "trigger-rule": {"match": {"type": "payload-hmac-sha256",
     "secret": "{{ getenv "KESTRUM_E2E_SECRET" | js }}",
     "parameter": {"source": "header", "name": "X-Hub-Signature-256"}}}},
  {"id": "message", "response-message": "{{ getenv "KESTRUM_E2E_MESSAGE" | js }}"},
  {{- range $i := 2 }}
  {"id": "numbered-{{ $i }}", "response-message": "{{ printf "%03d" $i }}"},
  {{- end }}
  {"id": "unset", "response-message": "[{{ getenv "KESTRUM_E2E_UNSET" }}]"}
])";

class TemplateE2E : public SharedServerTest<TemplateE2E> {
 protected:
  static void SetUpTestSuite() {
    // One server for the whole suite, started with -template and the two variables.
    // KESTRUM_E2E_UNSET is never set.
    Share(StartServer(
        kHooks, {"-template"}, "hooks.json",
        ProcessOptions{.cwd = "",
                       .extra_env = {
                           std::string("KESTRUM_E2E_SECRET=") + kSecret,
                           std::string("KESTRUM_E2E_MESSAGE=") + kMessage,
                       }}));
  }
};

TEST_F(TemplateE2E, ValuesFromTheEnvironment) {
  struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/hooks/message", kMessage},
      {"/hooks/numbered-0", "000"},
      {"/hooks/numbered-1", "001"},
      {"/hooks/unset", "[]"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Request(port(), "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // signed, message, numbered-0, numbered-1 and unset make the five hooks the loader reports.
  EXPECT_TRUE(server_->process->WaitForOutput("found 5 hook(s) in file"))
      << server_->process->Stderr();
}

TEST_F(TemplateE2E, SecretFromTheEnvironmentChecksSignatures) {
  // After expansion the server's secret is kSecret itself, so this signature matches.
  const std::string good = "sha256=" + HmacHex(EVP_sha256(), kSecret, kBody);
  // Signed with the secret as the unexpanded file spells it.
  const std::string literal =
      "sha256=" +
      HmacHex(EVP_sha256(), R"({{ getenv "KESTRUM_E2E_SECRET" | js }})", kBody);
  struct {
    std::string name;
    std::string signature;
    int status;
    std::string body;
  } cases[] = {
      {"signed with the secret", good, 200, "signed ok"},
      {"signed with the file's text", literal, 500,
       "Error occurred while evaluating hook rules."},
  };
  for (const auto& c : cases) {
    HttpResponse r = Request(port(), "POST", "/hooks/signed",
                             {{"Content-Type", "application/json"},
                              {"X-Hub-Signature-256", c.signature}},
                             kBody);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(TemplateE2EStartup, BrokenTemplateLoadsNoHooks) {
  constexpr char kBroken[] = R"([
  {"id": "one", "response-message": "one"},
  {"id": "two", "response-message": "{{ nosuch }}"}
])";
  std::unique_ptr<Server> server = StartServer(kBroken, {"-template"});
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();
  EXPECT_TRUE(server->process->WaitForOutput(
      "couldn't load hooks from file! template: hooks:3: function "
      "\"nosuch\" not defined\n"))
      << server->process->Stderr();
  HttpResponse r = Request(server->port, "GET", "/hooks/one");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Hook not found.");

  // Without -template the same braces are plain text.
  std::unique_ptr<Server> plain = StartServer(kBroken);
  ASSERT_TRUE(plain->process->Running()) << plain->process->Stderr();
  r = Request(plain->port, "GET", "/hooks/two");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{{ nosuch }}");
}

}  // namespace
}  // namespace kestrum::e2e
