// What the log line of a run shows of arguments and environment entries
// marked sensitive or holding a secret of the hook's rules.
#include "hook/sensitive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hook/hooks_file.h"

namespace kestrum::hook {
namespace {

// Returns a default Hook when parsing yields none, after the EXPECT has reported the error, so the
// checks that follow still run.
Hook Parse(const std::string& text) {
  std::vector<Hook> hooks;
  base::Error err = ParseHooks(text, hooks);
  EXPECT_TRUE(err.ok()) << err.message();
  return hooks.empty() ? Hook() : hooks.front();
}

TEST(SensitiveTest, SecretsOfEveryRuleLevel) {
  Hook h = Parse(R"(
- id: x
  trigger-rule:
    and:
      - match: {type: payload-hmac-sha256, secret: first, parameter: {source: header, name: A}}
      - or:
        - not:
            match: {type: payload-hmac-sha1, secret: second, parameter: {source: header, name: B}}
        - match: {type: value, value: v, parameter: {source: header, name: C}}
        - match: {type: payload-hmac-sha512, secret: "", parameter: {source: header, name: D}}
)");
  // Secrets are gathered under and, or and not in rule-tree order. The empty sha512 secret and the
  // value rule add nothing, and a hook with no trigger rule yields none.
  EXPECT_EQ(SecretValues(h), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(SecretValues(Parse("- id: none\n")).empty());
}

TEST(SensitiveTest, SecretListsAndSecretFilesCount) {
  char path[] = "/tmp/kestrum-secret-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file holds a trailing line end, which the load drops, so the gathered secret is
  // "from-file".
  ASSERT_EQ(write(fd, "from-file\n", 10), 10);
  close(fd);
  Hook h = Parse(std::string(R"(
- id: x
  trigger-rule:
    or:
      - match: {type: payload-hmac-sha256, secrets: [old, rotated], parameter: {source: header, name: A}}
      - match: {type: signature, scheme: github, secret-file: )") +
                 path + "}\n");
  // The file is removed before SecretValues runs, so this shows the secret-file value was taken at
  // parse time.
  unlink(path);
  std::vector<std::string> secrets = SecretValues(h);
  for (const char* want : {"old", "rotated", "from-file"}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), want), secrets.end())
        << want;
  }
  EXPECT_EQ(std::find(secrets.begin(), secrets.end(), ""), secrets.end());
}

TEST(SensitiveTest, HidesMarkedAndSecretValues) {
  Hook h = Parse(R"(
- id: x
  execute-command: /bin/deploy
  pass-arguments-to-command:
    - {source: header, name: X-Token, sensitive: true}
    - {source: payload, name: ref}
    - {source: payload, name: note}
  pass-environment-to-command:
    - {source: header, name: X-Token, envname: TOKEN, sensitive: true}
    - {source: payload, name: key, sensitive: true}
    - {source: payload, name: ref, envname: REF}
    - {source: payload, name: other, envname: "A=B", sensitive: true}
)");
  const std::vector<std::string> secrets = {"s3cret"};
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  } args_cases[] = {
      {"marked entry and plain one",
       {"/bin/deploy", "tok", "main", "hello"},
       {"/bin/deploy", "***", "main", "hello"}},
      {"a missing marked value still hidden",
       {"/bin/deploy", "", "main", "with s3cret inside"},
       {"/bin/deploy", "***", "main", "***"}},
  };
  for (const Case& c : args_cases) {
    EXPECT_EQ(ArgumentsForLog(h, c.in, secrets), c.want) << c.name;
  }
  Case env_cases[] = {
      {"marked names, fallback name and a name holding =",
       {"TOKEN=tok", "HOOK_key=k", "REF=main", "A=B=v"},
       {"TOKEN=***", "HOOK_key=***", "REF=main", "A=B=***"}},
      {"a secret in a plain value, a name and an entry without =",
       {"REF=xs3cretx", "s3cret=1", "s3cret", "PAYLOAD_FILE=/tmp/f"},
       {"REF=***", "***", "***", "PAYLOAD_FILE=/tmp/f"}},
      {"a marked name is not a prefix of another name",
       {"TOKENS=many", "TOKEN=", "REF"},
       {"TOKENS=many", "TOKEN=***", "REF"}},
  };
  for (const Case& c : env_cases) {
    EXPECT_EQ(EnvironmentForLog(h, c.in, secrets), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::hook
