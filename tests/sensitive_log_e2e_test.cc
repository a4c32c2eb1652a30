// Secrets kept out of the verbose log by the real binary: values marked
// sensitive and values holding a rule's secret are logged as ***, while
// the command still gets them.
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"

namespace kestrum::e2e {
namespace {

constexpr char kSecret[] = "rule-secret-4711";
constexpr char kToken[] = "token-value-0815";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SensitiveLogE2E, LogShowsStarsCommandGetsValues) {
  TempDir scratch;
  const std::string seen = scratch.path() + "/seen";
  // The command writes what it got to a file, so that the log's command
  // output line cannot show it.
  const std::string script = scratch.Write(
      "record.sh",
      "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$1\" \"$2\" \"$3\" \"$TOKEN\" > \"" +
          seen + "\"\n",
      0755);
  const std::string hooks = R"(
- id: masked
  execute-command: )" + script + R"(
  include-command-output-in-response: true
  pass-arguments-to-command:
    - {source: header, name: X-Token, sensitive: true}
    - {source: string, name: )" + kSecret + R"(}
    - {source: payload, name: ref}
  pass-environment-to-command:
    - {source: header, name: X-Token, envname: TOKEN, sensitive: true}
    - {source: payload, name: ref, envname: REF}
  trigger-rule:
    match:
      type: payload-hmac-sha256
      secret: )" + kSecret + R"(
      parameter: {source: header, name: X-Signature}
)";
  std::unique_ptr<Server> server = StartServer(hooks, {}, "hooks.yaml");
  ASSERT_TRUE(server->process->Running()) << server->process->Stderr();

  const std::string body = R"({"ref":"main"})";
  HttpResponse r = Request(
      server->port, "POST", "/hooks/masked",
      {{"Content-Type", "application/json"},
       {"X-Token", kToken},
       {"X-Signature", "sha256=" + HmacHex(EVP_sha256(), kSecret, body)}},
      body);
  ASSERT_EQ(r.status, 200) << server->process->Stderr();
  EXPECT_EQ(ReadWhole(seen),
            std::string(kToken) + "|" + kSecret + "|main|" + kToken);

  ASSERT_TRUE(server->process->WaitForOutput("finished handling masked"));
  const std::string log = server->process->Stderr();
  EXPECT_NE(log.find("with arguments [\"" + script +
                     "\" \"***\" \"***\" \"main\"] and environment "
                     "[TOKEN=*** REF=main] using  as cwd"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrum::e2e
