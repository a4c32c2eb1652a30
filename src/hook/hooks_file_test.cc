// Tests of reading hooks files into hook records.
#include "hook/hooks_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "hook/hook.h"

namespace kestrum::hook {
namespace {

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class HooksFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kestrum-hooks-XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(std::string_view name, std::string_view text) {
    std::string path = dir_ + "/" + std::string(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Writes `text` to a file and loads it into `hooks`.
  base::Error Load(std::string_view text, Hooks& hooks) {
    return hooks.LoadFromFile(Write("hooks.yaml", text), false);
  }

  std::string dir_;
};

TEST_F(HooksFileTest, EmptyPathReadsNothing) {
  Hooks hooks;
  EXPECT_TRUE(hooks.LoadFromFile("", false).ok());
  EXPECT_TRUE(hooks.LoadFromFile("", true).ok());
  EXPECT_EQ(hooks.size(), 0u);
}

TEST_F(HooksFileTest, ReadErrorsNameThePath) {
  Hooks hooks;
  std::string missing = dir_ + "/missing.json";
  base::Error err = hooks.LoadFromFile(missing, false);
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  err = hooks.LoadFromFile(dir_, false);
  EXPECT_EQ(err.message(), "read " + dir_ + ": is a directory");
}

TEST_F(HooksFileTest, EmptyDocumentsGiveNoHooks) {
  for (std::string_view text :
       {"", "\n\n", "# nothing\n", "null\n", "~", "[]", "---\n"}) {
    Hooks hooks;
    base::Error err = Load(text, hooks);
    EXPECT_TRUE(err.ok()) << text << ": " << err.message();
    EXPECT_EQ(hooks.size(), 0u) << text;
  }
}

TEST_F(HooksFileTest, DocumentErrors) {
  struct {
    std::string_view input;
    std::string_view prefix;
  } cases[] = {
      {"{\"id\": \"a\"}", "error unmarshaling JSON: "},
      {"id: a\n", "error unmarshaling JSON: "},
      {"hello", "error unmarshaling JSON: "},
      {"'[]'", "error unmarshaling JSON: "},
      {"42", "error unmarshaling JSON: "},
      {"[{\"id\": \"a\"", "error converting YAML to JSON: "},
      {"- id: a\n  b: c: d\n", "error converting YAML to JSON: "},
      {"- id: a\n\t- x\n", "error converting YAML to JSON: "},
      // Keys are checked everywhere, even under keys the records ignore.
      {"- id: a\n  extra: {~: 1}\n", "error converting YAML to JSON: "},
      {"- id: a\n  extra:\n    ? [1, 2]\n    : x\n",
       "error converting YAML to JSON: "},
  };
  for (const auto& c : cases) {
    Hooks hooks;
    base::Error err = Load(c.input, hooks);
    ASSERT_FALSE(err.ok()) << c.input;
    EXPECT_TRUE(StartsWith(err.message(), c.prefix))
        << c.input << " gave: " << err.message();
  }
}

TEST_F(HooksFileTest, TopLevelMappingMessage) {
  Hooks hooks;
  base::Error err = Load("id: a\n", hooks);
  EXPECT_EQ(err.message(),
            "error unmarshaling JSON: cannot unmarshal object into value of "
            "type []Hook (line 1, column 1)");
}

TEST_F(HooksFileTest, FullJSONHook) {
  Hooks hooks;
  base::Error err = Load(R"json([
  {
    "id": "deploy",
    "execute-command": "/bin/echo {{ getenv \"HOME\" }}",
    "command-working-directory": "/srv",
    "response-message": "Deploying",
    "response-headers": [{"name": "X-A", "value": "1"}, {"name": "X-B", "value": ""}],
    "include-command-output-in-response": true,
    "include-command-output-in-response-on-error": true,
    "pass-environment-to-command": [{"source": "header", "name": "X-Env", "envname": "ENV1"}],
    "pass-arguments-to-command": [
      {"source": "payload", "name": "head_commit.id"},
      {"source": "string", "name": "literal"}
    ],
    "pass-file-to-command": [{"source": "payload", "name": "file", "envname": "F", "base64decode": true}],
    "parse-parameters-as-json": [{"source": "query", "name": "json"}],
    "trigger-rule": {
      "and": [
        {"match": {"type": "payload-hmac-sha1", "secret": "s3cret",
                   "parameter": {"source": "header", "name": "X-Hub-Signature"}}},
        {"or": [
          {"match": {"type": "value", "value": "refs/heads/main",
                     "parameter": {"source": "payload", "name": "ref"}}},
          {"not": {"match": {"type": "regex", "regex": "^x", "parameter": {"source": "query", "name": "q"}}}}
        ]},
        {"match": {"type": "ip-whitelist", "ip-range": "10.0.0.0/8"}},
        {"match": {"type": "expression", "expression": "1 == 1"}}
      ]
    },
    "trigger-rule-mismatch-http-response-code": 400,
    "trigger-signature-soft-failures": true,
    "incoming-payload-content-type": "application/json",
    "success-http-response-code": 201,
    "http-methods": ["POST", "PUT"]
  },
  {"id": "second"}
])json",
                         hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 2u);
  const Hook& h = hooks.list()[0];
  EXPECT_EQ(h.ID, "deploy");
  // Without template expansion the braces are plain text.
  EXPECT_EQ(h.ExecuteCommand, "/bin/echo {{ getenv \"HOME\" }}");
  EXPECT_EQ(h.CommandWorkingDirectory, "/srv");
  EXPECT_EQ(h.ResponseMessage, "Deploying");
  EXPECT_EQ(h.ResponseHeaders.String(), "X-A=1, X-B=");
  EXPECT_TRUE(h.CaptureCommandOutput);
  EXPECT_TRUE(h.CaptureCommandOutputOnError);
  ASSERT_EQ(h.PassEnvironmentToCommand.size(), 1u);
  EXPECT_EQ(base::Format("%+v", h.PassEnvironmentToCommand[0]),
            "{Source:header Name:X-Env EnvName:ENV1 Base64Decode:false}");
  ASSERT_EQ(h.PassArgumentsToCommand.size(), 2u);
  EXPECT_EQ(h.PassArgumentsToCommand[0].Name, "head_commit.id");
  EXPECT_EQ(h.PassArgumentsToCommand[1].Source, "string");
  ASSERT_EQ(h.PassFileToCommand.size(), 1u);
  EXPECT_EQ(base::Format("%+v", h.PassFileToCommand[0]),
            "{Source:payload Name:file EnvName:F Base64Decode:true}");
  ASSERT_EQ(h.JSONStringParameters.size(), 1u);
  EXPECT_EQ(h.JSONStringParameters[0].Source, "query");
  ASSERT_NE(h.TriggerRule, nullptr);
  const Rules& root = *h.TriggerRule;
  EXPECT_FALSE(root.Or.has_value());
  EXPECT_EQ(root.Not, nullptr);
  EXPECT_FALSE(root.Match.has_value());
  ASSERT_TRUE(root.And.has_value());
  ASSERT_EQ(root.And->size(), 4u);
  const MatchRule& hmac = *(*root.And)[0].Match;
  EXPECT_EQ(hmac.Type, "payload-hmac-sha1");
  EXPECT_EQ(hmac.Secret, "s3cret");
  EXPECT_EQ(hmac.Parameter.Name, "X-Hub-Signature");
  const Rules& either = (*root.And)[1];
  ASSERT_TRUE(either.Or.has_value());
  ASSERT_EQ(either.Or->size(), 2u);
  EXPECT_EQ((*either.Or)[0].Match->Value, "refs/heads/main");
  ASSERT_NE((*either.Or)[1].Not, nullptr);
  EXPECT_EQ((*either.Or)[1].Not->Match->Regex, "^x");
  EXPECT_EQ((*root.And)[2].Match->IPRange, "10.0.0.0/8");
  EXPECT_EQ((*root.And)[3].Match->Expression, "1 == 1");
  EXPECT_EQ(h.TriggerRuleMismatchHttpResponseCode, 400);
  EXPECT_TRUE(h.TriggerSignatureSoftFailures);
  EXPECT_EQ(h.IncomingPayloadContentType, "application/json");
  EXPECT_EQ(h.SuccessHttpResponseCode, 201);
  EXPECT_EQ(h.HTTPMethods, (std::vector<std::string>{"POST", "PUT"}));

  const Hook& second = hooks.list()[1];
  EXPECT_EQ(second.ID, "second");
  EXPECT_EQ(second.TriggerRule, nullptr);
  EXPECT_EQ(second.SuccessHttpResponseCode, 0);
  EXPECT_TRUE(second.HTTPMethods.empty());
}

TEST_F(HooksFileTest, FullYAMLHook) {
  Hooks hooks;
  base::Error err = Load(R"yaml(
- id: redeploy
  execute-command: /usr/local/bin/redeploy.sh
  command-working-directory: /var/www
  response-message: ok
  response-headers:
    - name: Access-Control-Allow-Origin
      value: '*'
  include-command-output-in-response: yes
  include-command-output-in-response-on-error: off
  pass-environment-to-command:
    - source: string
      name: 1.5
      envname: VERSION
  pass-arguments-to-command:
    - source: payload
      name: repository.name
  pass-file-to-command:
    - source: payload
      name: data
      base64decode: true
  parse-parameters-as-json:
    - source: payload
      name: nested
  trigger-rule:
    not:
      match:
        type: value
        value: 0x1F
        parameter:
          source: header
          name: X-Skip
  trigger-rule-mismatch-http-response-code: 0403
  trigger-signature-soft-failures: on
  incoming-payload-content-type: application/x-www-form-urlencoded
  success-http-response-code: 202
  http-methods: [POST, 1]
)yaml",
                         hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 1u);
  const Hook& h = hooks.list()[0];
  EXPECT_EQ(h.ID, "redeploy");
  EXPECT_EQ(h.ExecuteCommand, "/usr/local/bin/redeploy.sh");
  EXPECT_EQ(h.CommandWorkingDirectory, "/var/www");
  EXPECT_EQ(h.ResponseMessage, "ok");
  EXPECT_EQ(h.ResponseHeaders.String(), "Access-Control-Allow-Origin=*");
  EXPECT_TRUE(h.CaptureCommandOutput);
  EXPECT_FALSE(h.CaptureCommandOutputOnError);
  ASSERT_EQ(h.PassEnvironmentToCommand.size(), 1u);
  EXPECT_EQ(base::Format("%+v", h.PassEnvironmentToCommand[0]),
            "{Source:string Name:1.5 EnvName:VERSION Base64Decode:false}");
  ASSERT_EQ(h.PassArgumentsToCommand.size(), 1u);
  EXPECT_EQ(h.PassArgumentsToCommand[0].Name, "repository.name");
  ASSERT_EQ(h.PassFileToCommand.size(), 1u);
  EXPECT_TRUE(h.PassFileToCommand[0].Base64Decode);
  ASSERT_EQ(h.JSONStringParameters.size(), 1u);
  EXPECT_EQ(h.JSONStringParameters[0].Name, "nested");
  ASSERT_NE(h.TriggerRule, nullptr);
  ASSERT_NE(h.TriggerRule->Not, nullptr);
  ASSERT_TRUE(h.TriggerRule->Not->Match.has_value());
  EXPECT_EQ(h.TriggerRule->Not->Match->Value, "31");
  EXPECT_EQ(h.TriggerRule->Not->Match->Parameter.Name, "X-Skip");
  EXPECT_EQ(h.TriggerRuleMismatchHttpResponseCode, 259);  // octal 0403
  EXPECT_TRUE(h.TriggerSignatureSoftFailures);
  EXPECT_EQ(h.IncomingPayloadContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(h.SuccessHttpResponseCode, 202);
  EXPECT_EQ(h.HTTPMethods, (std::vector<std::string>{"POST", "1"}));
}

TEST_F(HooksFileTest, ScalarsFillingTextFields) {
  struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"yes", "true"},
      {"No", "false"},
      {"0123", "83"},
      {"0x1F", "31"},
      {"'0123'", "0123"},
      {"\"0x1F\"", "0x1F"},
      {"1_000", "1000"},
      {"1.5", "1.5"},
      {"-1.0e+6", "-1e+06"},
      {"0.1", "0.1"},
      {".inf", ".inf"},
      {"-.Inf", "-.inf"},
      {".NaN", ".nan"},
      {"~", ""},
      {"null", ""},
      {"", ""},
      {"'yes'", "yes"},
      {"0b11", "3"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) {
    Hooks hooks;
    std::string text = "- id: x\n  trigger-rule:\n    match:\n      value: " +
                       std::string(c.input) + "\n";
    base::Error err = Load(text, hooks);
    ASSERT_TRUE(err.ok()) << c.input << ": " << err.message();
    ASSERT_EQ(hooks.size(), 1u);
    ASSERT_NE(hooks.list()[0].TriggerRule, nullptr) << c.input;
    ASSERT_TRUE(hooks.list()[0].TriggerRule->Match.has_value()) << c.input;
    EXPECT_EQ(hooks.list()[0].TriggerRule->Match->Value, c.want) << c.input;
  }
}

TEST_F(HooksFileTest, KeyMatching) {
  Hooks hooks;
  base::Error err = Load(R"yaml(
- ID: first
  Execute-Command: /bin/true
  RESPONSE-MESSAGE: hi
  foo: [anything, {goes: here}]
  Trigger-Rule:
    MATCH:
      Type: value
      Parameter: {SOURCE: header, Name: X}
      unknown: 1
- id: a
  Id: b
  http-methods: [GET]
  HTTP-Methods: [PUT, POST]
- Id: c
  id: d
)yaml",
                         hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 3u);
  const Hook& h = hooks.list()[0];
  EXPECT_EQ(h.ID, "first");
  EXPECT_EQ(h.ExecuteCommand, "/bin/true");
  EXPECT_EQ(h.ResponseMessage, "hi");
  ASSERT_NE(h.TriggerRule, nullptr);
  ASSERT_TRUE(h.TriggerRule->Match.has_value());
  EXPECT_EQ(h.TriggerRule->Match->Type, "value");
  EXPECT_EQ(h.TriggerRule->Match->Parameter.Source, "header");
  EXPECT_EQ(h.TriggerRule->Match->Parameter.Name, "X");
  // A later key for the same field replaces the earlier value.
  EXPECT_EQ(hooks.list()[1].ID, "b");
  EXPECT_EQ(hooks.list()[1].HTTPMethods,
            (std::vector<std::string>{"PUT", "POST"}));
  EXPECT_EQ(hooks.list()[2].ID, "d");
}

TEST_F(HooksFileTest, IntegerFields) {
  struct {
    std::string_view input;
    bool ok;
    int64_t want;
  } cases[] = {
      {"400", true, 400},
      {"0x190", true, 400},
      {"400.0", true, 400},
      {"~", true, 0},
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"\"400\"", false, 0},
      {"'400'", false, 0},
      {"400.5", false, 0},
      {"true", false, 0},
      {"[400]", false, 0},
      {"{a: 1}", false, 0},
      {"9223372036854775808", false, 0},
      {"1.0e+30", false, 0},
      {".inf", false, 0},
      {".nan", false, 0},
  };
  for (const auto& c : cases) {
    for (std::string_view key : {"trigger-rule-mismatch-http-response-code",
                                 "success-http-response-code"}) {
      Hooks hooks;
      std::string text =
          "- id: x\n  " + std::string(key) + ": " + std::string(c.input) + "\n";
      base::Error err = Load(text, hooks);
      if (!c.ok) {
        EXPECT_TRUE(StartsWith(err.message(), "error unmarshaling JSON: "))
            << key << ": " << c.input << " gave: " << err.message();
        continue;
      }
      ASSERT_TRUE(err.ok()) << c.input << ": " << err.message();
      const Hook& h = hooks.list()[0];
      EXPECT_EQ(key == "success-http-response-code"
                    ? h.SuccessHttpResponseCode
                    : h.TriggerRuleMismatchHttpResponseCode,
                c.want)
          << key << ": " << c.input;
    }
  }
}

TEST_F(HooksFileTest, IntegerFieldGivenTextInJSON) {
  Hooks hooks;
  base::Error err = Load(
      "[{\"id\": \"x\",\n  \"trigger-rule-mismatch-http-response-code\": "
      "\"400\"}]",
      hooks);
  EXPECT_EQ(err.message(),
            "error unmarshaling JSON: cannot unmarshal string into field "
            "\"[0].trigger-rule-mismatch-http-response-code\" of type int64 "
            "(line 2, column 47)");
  hooks = Hooks();
  err = Load(
      "[{\"id\": \"x\", \"trigger-rule-mismatch-http-response-code\": 400}]",
      hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(hooks.list()[0].TriggerRuleMismatchHttpResponseCode, 400);
}

TEST_F(HooksFileTest, BoolFields) {
  struct {
    std::string_view input;
    bool ok;
    bool want;
  } cases[] = {
      {"true", true, true}, {"Yes", true, true},      {"on", true, true},
      {"n", true, false},   {"null", true, false},    {"'true'", false, false},
      {"1", false, false},  {"[true]", false, false},
  };
  for (const auto& c : cases) {
    Hooks hooks;
    std::string text = "- id: x\n  include-command-output-in-response: " +
                       std::string(c.input) +
                       "\n  pass-arguments-to-command:\n    - base64decode: " +
                       std::string(c.input) + "\n";
    base::Error err = Load(text, hooks);
    if (!c.ok) {
      EXPECT_TRUE(StartsWith(err.message(), "error unmarshaling JSON: "))
          << c.input << " gave: " << err.message();
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.input << ": " << err.message();
    EXPECT_EQ(hooks.list()[0].CaptureCommandOutput, c.want) << c.input;
    EXPECT_EQ(hooks.list()[0].PassArgumentsToCommand[0].Base64Decode, c.want)
        << c.input;
  }
}

TEST_F(HooksFileTest, ValuesOfTheWrongKind) {
  struct {
    std::string_view input;  // one hook's keys
    std::string_view want;   // the message after the prefix, up to the line
  } cases[] = {
      {"id: [a]",
       "cannot unmarshal array into field \"[0].id\" of type string"},
      {"id: {a: b}",
       "cannot unmarshal object into field \"[0].id\" of type string"},
      {"http-methods: POST",
       "cannot unmarshal string into field \"[0].http-methods\" of type "
       "[]string"},
      {"http-methods: [[POST]]",
       "cannot unmarshal array into field \"[0].http-methods[0]\" of type "
       "string"},
      {"pass-arguments-to-command: {source: header}",
       "cannot unmarshal object into field "
       "\"[0].pass-arguments-to-command\" of type []Argument"},
      {"pass-arguments-to-command: [header]",
       "cannot unmarshal string into field "
       "\"[0].pass-arguments-to-command[0]\" of type Argument"},
      {"response-headers: {name: a}",
       "cannot unmarshal object into field \"[0].response-headers\" of type "
       "[]Header"},
      {"trigger-rule: [a]",
       "cannot unmarshal array into field \"[0].trigger-rule\" of type "
       "Rules"},
      {"trigger-rule: {and: {match: {}}}",
       "cannot unmarshal object into field \"[0].trigger-rule.and\" of type "
       "[]Rules"},
      {"trigger-rule: {or: [{not: [x]}]}",
       "cannot unmarshal array into field \"[0].trigger-rule.or[0].not\" of "
       "type Rules"},
      {"trigger-rule: {match: {parameter: x}}",
       "cannot unmarshal string into field "
       "\"[0].trigger-rule.match.parameter\" of type Argument"},
      {"trigger-rule: {match: {parameter: {base64decode: 'no'}}}",
       "cannot unmarshal string into field "
       "\"[0].trigger-rule.match.parameter.base64decode\" of type bool"},
      {"success-http-response-code: 200.5",
       "cannot unmarshal number 200.5 into field "
       "\"[0].success-http-response-code\" of type int64"},
      {"success-http-response-code: 18446744073709551615",
       "cannot unmarshal number 18446744073709551615 into field "
       "\"[0].success-http-response-code\" of type int64 (out of range)"},
  };
  for (const auto& c : cases) {
    Hooks hooks;
    base::Error err = Load("- " + std::string(c.input) + "\n", hooks);
    std::string want = "error unmarshaling JSON: " + std::string(c.want);
    EXPECT_TRUE(StartsWith(err.message(), want))
        << c.input << " gave: " << err.message();
  }
}

TEST_F(HooksFileTest, HooksBeforeAnErrorStay) {
  Hooks hooks;
  base::Error err = Load("- id: a\n- id: b\n- id: [c]\n- id: d\n", hooks);
  EXPECT_FALSE(err.ok());
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks.list()[1].ID, "b");
}

TEST_F(HooksFileTest, NullAndEmptyRuleMembers) {
  Hooks hooks;
  base::Error err = Load(R"yaml(
- id: absent
- id: null-rule
  trigger-rule: ~
- id: empty-and
  trigger-rule:
    and: []
- id: null-members
  trigger-rule:
    and: ~
    or: null
    not:
    match:
  http-methods: ~
  pass-arguments-to-command:
  response-message: ~
- id: null-elements
  trigger-rule:
    or: [~, {match: ~}]
  http-methods: [GET, ~]
  pass-arguments-to-command: [~]
)yaml",
                         hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 5u);
  EXPECT_EQ(hooks.list()[0].TriggerRule, nullptr);
  EXPECT_EQ(hooks.list()[1].TriggerRule, nullptr);

  const auto& empty_and = hooks.list()[2].TriggerRule;
  ASSERT_NE(empty_and, nullptr);
  ASSERT_TRUE(empty_and->And.has_value());
  EXPECT_TRUE(empty_and->And->empty());

  const Hook& nulls = hooks.list()[3];
  ASSERT_NE(nulls.TriggerRule, nullptr);
  EXPECT_FALSE(nulls.TriggerRule->And.has_value());
  EXPECT_FALSE(nulls.TriggerRule->Or.has_value());
  EXPECT_EQ(nulls.TriggerRule->Not, nullptr);
  EXPECT_FALSE(nulls.TriggerRule->Match.has_value());
  EXPECT_TRUE(nulls.HTTPMethods.empty());
  EXPECT_TRUE(nulls.PassArgumentsToCommand.empty());
  EXPECT_EQ(nulls.ResponseMessage, "");

  const Hook& elements = hooks.list()[4];
  ASSERT_NE(elements.TriggerRule, nullptr);
  ASSERT_TRUE(elements.TriggerRule->Or.has_value());
  ASSERT_EQ(elements.TriggerRule->Or->size(), 2u);
  EXPECT_FALSE((*elements.TriggerRule->Or)[0].Match.has_value());
  EXPECT_FALSE((*elements.TriggerRule->Or)[1].Match.has_value());
  EXPECT_EQ(elements.HTTPMethods, (std::vector<std::string>{"GET", ""}));
  ASSERT_EQ(elements.PassArgumentsToCommand.size(), 1u);
  EXPECT_EQ(elements.PassArgumentsToCommand[0].Source, "");
}

TEST_F(HooksFileTest, UnknownMatchTypesAreLogged) {
  std::string path = Write("types.yaml", R"yaml(
- id: known
  trigger-rule:
    and:
    - match: {type: value, value: x, parameter: {source: string, name: x}}
    - not: {match: {type: ip-whitelist, ip-range: 10.0.0.0/8}}
- id: misspelt
  trigger-rule:
    or:
    - match: {type: valeu, value: x}
    - not: {match: {type: Regex}}
    - match: {type: valeu}
- id: untriggered
)yaml");
  Hooks hooks;
  std::vector<std::string> lines;
  {
    base::LogCapture capture;
    base::Error err = hooks.LoadFromFile(path, false);
    ASSERT_TRUE(err.ok()) << err.message();
    lines = capture.Lines();
  }
  EXPECT_EQ(hooks.size(), 3u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "hooks file " + path +
                           ": hook misspelt: unknown match type \"valeu\"",
                       "hooks file " + path +
                           ": hook misspelt: unknown match type \"Regex\""}));

  // A file that fails to load reports its error and nothing else.
  Hooks failed;
  base::LogCapture capture;
  EXPECT_FALSE(Load("- trigger-rule: {match: {type: valeu}}\n- id: [x]\n",
                    failed)
                   .ok());
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(HooksFileTest, AliasesShareDefinitions) {
  Hooks hooks;
  base::Error err = Load(R"yaml(
- id: one
  trigger-rule: &rule
    match: {type: value, value: x, parameter: {source: header, name: A}}
  pass-arguments-to-command: &args
    - {source: payload, name: p}
- id: two
  trigger-rule: *rule
  pass-arguments-to-command: *args
)yaml",
                         hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 2u);
  ASSERT_NE(hooks.list()[1].TriggerRule, nullptr);
  EXPECT_EQ(hooks.list()[1].TriggerRule->Match->Parameter.Name, "A");
  ASSERT_EQ(hooks.list()[1].PassArgumentsToCommand.size(), 1u);
  EXPECT_EQ(hooks.list()[1].PassArgumentsToCommand[0].Name, "p");
}

// A block of `levels` nested not-rules around `inner`.
std::string NotChain(int levels, std::string_view inner) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "{not: ";
  out += inner;
  out += std::string(static_cast<size_t>(levels), '}');
  return out;
}

TEST_F(HooksFileTest, RuleDepthLimit) {
  // The reader refuses deep nesting in the text itself, so deep rule trees
  // can only be built from aliases: each block adds 400 levels below the
  // one it names.
  auto file = [](int blocks) {
    std::string text = "- x-defs:\n    - &b0 " +
                       NotChain(400, "{match: {type: value}}") + "\n";
    for (int i = 1; i < blocks; ++i) {
      text += "    - &b" + std::to_string(i) + " " +
              NotChain(400, "*b" + std::to_string(i - 1)) + "\n";
    }
    text +=
        "  id: deep\n  trigger-rule: *b" + std::to_string(blocks - 1) + "\n";
    return text;
  };
  {
    Hooks hooks;
    base::Error err = Load(file(2), hooks);  // 801 levels
    ASSERT_TRUE(err.ok()) << err.message();
    const Rules* r = hooks.list()[0].TriggerRule.get();
    int depth = 1;
    for (; r->Not != nullptr; r = r->Not.get()) ++depth;
    EXPECT_EQ(depth, 801);
    EXPECT_TRUE(r->Match.has_value());
  }
  {
    Hooks hooks;
    base::Error err = Load(file(3), hooks);  // 1201 levels
    EXPECT_TRUE(StartsWith(err.message(),
                           "error unmarshaling JSON: trigger rule nested "
                           "deeper than 1000 levels"))
        << err.message();
  }
}

TEST_F(HooksFileTest, HostileFilesAreRefused) {
  std::string lists = std::string(100000, '[') + std::string(100000, ']');
  std::string maps;
  for (int i = 0; i < 100000; ++i) maps += "{a: ";
  maps += std::string(100000, '}');
  std::string rules = "- id: x\n  trigger-rule: ";
  for (int i = 0; i < 100000; ++i) rules += "{and: [";
  rules += std::string(100000, ']') + "\n";
  std::string cycle = "- &h\n  id: x\n  trigger-rule: {not: *h}\n";
  std::string bomb =
      "- id: x\n  trigger-rule: {and: &a0 [{match: {}}, {match: {}}]}\n  x:\n";
  for (int i = 1; i <= 40; ++i) {
    bomb += "    - &a" + std::to_string(i) + " [{and: *a" +
            std::to_string(i - 1) + "}, {or: *a" + std::to_string(i - 1) +
            "}]\n";
  }
  bomb += "- id: y\n  trigger-rule: {and: *a40}\n";
  for (const std::string* text : {&lists, &maps, &rules, &cycle, &bomb}) {
    Hooks hooks;
    base::Error err = Load(*text, hooks);
    EXPECT_TRUE(StartsWith(err.message(), "error converting YAML to JSON: "))
        << err.message();
  }
}

}  // namespace
}  // namespace kestrum::hook
