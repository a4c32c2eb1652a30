// Hooks-file loading: every field of a hook in JSON and YAML, key matching and the typing of scalars.
#include "hook/hooks_file_test_fixture.h"

namespace kestrum::hook {
namespace {

// Loads one JSON hook that sets every hooks-file field, plus a bare second hook, and checks each
// decoded value; the second hook shows what absent keys leave behind: a null trigger rule, a zero
// success code and an empty method list.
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
  // ASSERT rather than EXPECT, because every later check indexes hooks.list() and would read past
  // the end if loading had failed.
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 2u);
  const Hook& h = hooks.list()[0];
  EXPECT_EQ(h.ID, "deploy");
  // Without template expansion the braces are plain text.
  EXPECT_EQ(h.ExecuteCommand, "/bin/echo {{ getenv \"HOME\" }}");
  EXPECT_EQ(h.CommandWorkingDirectory, "/srv");
  EXPECT_EQ(h.ResponseMessage, "Deploying");
  // Headers print as name=value pairs joined by ", " in file order; "X-B=" shows that an empty
  // value is kept as a header rather than dropped.
  EXPECT_EQ(h.ResponseHeaders.String(), "X-A=1, X-B=");
  EXPECT_TRUE(h.CaptureCommandOutput);
  EXPECT_TRUE(h.CaptureCommandOutputOnError);
  ASSERT_EQ(h.PassEnvironmentToCommand.size(), 1u);
  // The %+v form prints all four fields of an argument, so Base64Decode:false confirms that an
  // absent key leaves the flag false.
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
  // The root node holds only "and", so the other three branches must stay unset; in this document
  // each rule node sets exactly one of And, Or, Not and Match.
  ASSERT_NE(h.TriggerRule, nullptr);
  const Rules& root = *h.TriggerRule;
  EXPECT_FALSE(root.Or.has_value());
  EXPECT_EQ(root.Not, nullptr);
  EXPECT_FALSE(root.Match.has_value());
  ASSERT_TRUE(root.And.has_value());
  ASSERT_EQ(root.And->size(), 4u);
  // Each And element is itself a Rules node, and a "match" key gives it an engaged Match whose
  // Parameter is decoded from the nested object.
  const MatchRule& hmac = *(*root.And)[0].Match;
  EXPECT_EQ(hmac.Type, "payload-hmac-sha1");
  EXPECT_EQ(hmac.Secret, "s3cret");
  EXPECT_EQ(hmac.Parameter.Name, "X-Hub-Signature");
  const Rules& either = (*root.And)[1];
  ASSERT_TRUE(either.Or.has_value());
  ASSERT_EQ(either.Or->size(), 2u);
  // Or element 0 is a plain match, while element 1 is a not node whose child carries the regex
  // match; counting the root as level 1, that child sits at level 4, far below kMaxRuleDepth.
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

// The same fields in YAML, using YAML 1.1 scalar forms: yes, on and off as booleans, 0x1F as hex,
// 0403 as octal, and numbers placed in text fields, which become their decimal text.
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
  // "off" is a YAML 1.1 false, so this flag is false even though its key is present.
  EXPECT_FALSE(h.CaptureCommandOutputOnError);
  ASSERT_EQ(h.PassEnvironmentToCommand.size(), 1u);
  // The unquoted 1.5 is read as a float and stored in the text field Name as "1.5".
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
  // 0x1F is read as the integer 31 before it reaches the text field, so the hex spelling is lost;
  // quoting it keeps it, as ScalarsFillingTextFields shows.
  EXPECT_EQ(h.TriggerRule->Not->Match->Value, "31");
  EXPECT_EQ(h.TriggerRule->Not->Match->Parameter.Name, "X-Skip");
  // A leading zero makes the scalar octal: 4*64 + 0*8 + 3 = 259.
  EXPECT_EQ(h.TriggerRuleMismatchHttpResponseCode, 259);  // octal 0403
  EXPECT_TRUE(h.TriggerSignatureSoftFailures);
  EXPECT_EQ(h.IncomingPayloadContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(h.SuccessHttpResponseCode, 202);
  // The unquoted 1 in the flow list is an integer and becomes the text "1" in the method list.
  EXPECT_EQ(h.HTTPMethods, (std::vector<std::string>{"POST", "1"}));
}

// Each unquoted YAML scalar becomes text through its typed value: 0123 is octal, 1*64+2*8+3 = 83;
// 0b11 is 3; 1_000 drops the underscore; -1.0e+6 prints in short exponent form as -1e+06; inf and
// NaN print in lower case with their sign; ~, null and an empty value all give empty text; quoted
// scalars stay verbatim.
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
    // Each case builds a one-hook document with the scalar at trigger-rule.match.value; the
    // indentation places value under match.
    std::string text = "- id: x\n  trigger-rule:\n    match:\n      value: " +
                       std::string(c.input) + "\n";
    base::Error err = Load(text, hooks);
    ASSERT_TRUE(err.ok()) << c.input << ": " << err.message();
    ASSERT_EQ(hooks.size(), 1u);
    // Every message carries c.input, so a failing table row names itself.
    ASSERT_NE(hooks.list()[0].TriggerRule, nullptr) << c.input;
    ASSERT_TRUE(hooks.list()[0].TriggerRule->Match.has_value()) << c.input;
    EXPECT_EQ(hooks.list()[0].TriggerRule->Match->Value, c.want) << c.input;
  }
}

// Keys match exactly, else by ASCII case; foo, even with a nested list and map, and the unknown
// key inside match are skipped without error. The second and third hooks show that, for two
// spellings of one field, the later key wins whichever spelling is exact: "id: a" then "Id: b"
// gives b, and "Id: c" then "id: d" gives d.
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
  // The later HTTP-Methods list replaces [GET] whole; it does not append to it.
  EXPECT_EQ(hooks.list()[1].HTTPMethods,
            (std::vector<std::string>{"PUT", "POST"}));
  EXPECT_EQ(hooks.list()[2].ID, "d");
}

// Integer fields accept YAML integers in any base, a float with no fraction (400.0), null as 0,
// and the whole int64 range. They reject quoted text, fractions, booleans, collections, 2^63,
// 1.0e+30 (past int64), inf and nan.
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
    // Both response-code keys run through one table, showing that they share the same decoding
    // rules.
    for (std::string_view key : {"trigger-rule-mismatch-http-response-code",
                                 "success-http-response-code"}) {
      Hooks hooks;
      std::string text =
          "- id: x\n  " + std::string(key) + ": " + std::string(c.input) + "\n";
      base::Error err = Load(text, hooks);
      // For failures only the prefix is checked, since the rest of the message depends on the kind
      // of value.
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
  // Reset the list so the second load starts from an empty Hooks.
  hooks = Hooks();
  err = Load(
      "[{\"id\": \"x\", \"trigger-rule-mismatch-http-response-code\": 400}]",
      hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(hooks.list()[0].TriggerRuleMismatchHttpResponseCode, 400);
}

// Booleans accept YAML 1.1 words such as Yes, on and n, and null gives false; quoted 'true' is
// text and 1 is an integer, so both are rejected, as is a list. Each input fills a hook-level flag
// and a nested argument's base64decode at once.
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

// Run-control fields: the plain hook pins the defaults (no timeout, 0 concurrent runs, "queue"
// when busy, 100 queued runs, no streaming), and then every key is set at once.
TEST_F(HooksFileTest, RunControlFields) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Absent keys leave runs as they always were.
  Hooks plain;
  ASSERT_TRUE(Load("- id: x\n", plain).ok());
  const Hook& d = plain.list()[0];
  EXPECT_EQ(d.CommandTimeout.count(), 0);
  EXPECT_EQ(d.MaxConcurrentRuns, 0);
  EXPECT_EQ(d.WhenBusy, "queue");
  EXPECT_EQ(d.MaxQueuedRuns, 100);
  EXPECT_FALSE(d.StreamCommandOutput);

  Hooks hooks;
  base::Error err = Load(
      "- id: deploy\n  command-timeout: 10m\n  max-concurrent-runs: 1\n"
      "  when-busy: coalesce\n  max-queued-runs: 5\n"
      "  stream-command-output: true\n",
      hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  const Hook& h = hooks.list()[0];
  // The duration text "10m" gives ten minutes.
  EXPECT_EQ(h.CommandTimeout, std::chrono::minutes(10));
  EXPECT_EQ(h.MaxConcurrentRuns, 1);
  EXPECT_EQ(h.WhenBusy, "coalesce");
  EXPECT_EQ(h.MaxQueuedRuns, 5);
  EXPECT_TRUE(h.StreamCommandOutput);

  // command-timeout: seconds as a number, or a duration text.
  struct {
    std::string_view input;
    base::Duration want;
  } durations[] = {
      {"90", seconds(90)},    {"1.5", milliseconds(1500)},
      {"\"90s\"", seconds(90)}, {"1h30m", std::chrono::minutes(90)},
      {"0", seconds(0)},      {"~", seconds(0)},
  };
  for (const auto& c : durations) {
    Hooks one;
    err = Load("- id: x\n  command-timeout: " + std::string(c.input) + "\n",
               one);
    ASSERT_TRUE(err.ok()) << c.input << ": " << err.message();
    EXPECT_EQ(one.list()[0].CommandTimeout, c.want) << c.input;
  }

  // Values no run could use are load errors that name the field.
  struct {
    // The column points at the value: in "command-timeout: -5s", two spaces of indent plus the 17
    // characters of "command-timeout: " make 19, so the value starts at column 20; "when-busy: "
    // is 11 characters, giving column 14.
    std::string_view line, want;
  } bad[] = {
      {"command-timeout: soon",
       "error unmarshaling JSON: invalid value \"soon\" for field "
       "\"[0].command-timeout\": invalid duration \"soon\" (line 2, column "
       "20)"},
      {"command-timeout: -5s",
       "error unmarshaling JSON: invalid value \"-5s\" for field "
       "\"[0].command-timeout\": must not be negative (line 2, column 20)"},
      {"command-timeout: [1]",
       "error unmarshaling JSON: cannot unmarshal array into field "
       "\"[0].command-timeout\" of type duration (line 2, column 20)"},
      {"when-busy: later",
       "error unmarshaling JSON: invalid value \"later\" for field "
       "\"[0].when-busy\": want queue, coalesce or reject (line 2, column "
       "14)"},
      {"max-concurrent-runs: -1",
       "error unmarshaling JSON: invalid value \"-1\" for field "
       "\"[0].max-concurrent-runs\": must not be negative (line 2, column "
       "24)"},
      {"max-queued-runs: many",
       "error unmarshaling JSON: cannot unmarshal string into field "
       "\"[0].max-queued-runs\" of type int64 (line 2, column 20)"},
  };
  // Each bad line goes under the first and only hook, so every expected path starts with [0].
  for (const auto& c : bad) {
    Hooks one;
    err = Load("- id: x\n  " + std::string(c.line) + "\n", one);
    EXPECT_EQ(err.message(), c.want) << c.line;
  }
}

}  // namespace
}  // namespace kestrum::hook
