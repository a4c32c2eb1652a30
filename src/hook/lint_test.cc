// Tests of the hooks-file findings: each kind with the place it names.
#include "hook/lint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hook/hooks_file_test_fixture.h"

namespace kestrum::hook {
namespace {

// Commands are what the runner would find: absolute paths to executables.
base::Result<std::string> ExecutableOnly(const std::string& command,
                                         const std::string& /*wd*/) {
  // Ignores the working directory and accepts any path the process may execute, so a relative
  // command resolves against the test's current directory. The error text appears verbatim in the
  // expected findings.
  if (access(command.c_str(), X_OK) == 0) return command;
  return base::Error::New("not an executable file");
}

// Parses `text`, lints it with ExecutableOnly and formats each finding under the path "h.yaml". A
// parse failure fails the test and returns no lines, so the comparison fails too.
std::vector<std::string> Lines(std::string_view text) {
  base::Result<YAMLValue> doc = ReadYAML(text);
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc.ok()) return {};
  std::vector<std::string> out;
  for (const Finding& f : LintHooks(*doc, &ExecutableOnly)) {
    out.push_back(FormatFinding("h.yaml", f));
  }
  return out;
}

// Each case lists the whole expected output in order, so it checks LintHooks' sort by place as
// well as each message. Places are the 1-based line and column of the node named: a key's start
// for unknown keys, a value's start for bad sources. The first case needs /bin/sh to be executable
// on the host.
TEST(LintTest, FindingsWithTheirPlaces) {
  struct {
    std::string text;
    // Empty when the text should draw no finding at all.
    std::vector<std::string> want;
  } cases[] = {
      // A clean, guarded hook says nothing.
      {R"(- id: ok
  execute-command: /bin/sh
  trigger-rule:
    match: {type: payload-hmac-sha256, secret: s,
            parameter: {source: header, name: X-Sig}}
)",
       {}},
      // Keys are compared as the loader compares them.
      {"- ID: x\n  Response-Message: y\n", {}},
      {R"(- id: typo
  trigger_rule: {match: {type: value, value: x}}
  execute_command: /bin/true
  response-headers: [{name: a, valeu: b}]
  pass-arguments-to-command: [{source: payload, nmae: a}]
  completely-unrelated: 1
)",
       {"h.yaml:2:3: warning: unknown key \"trigger_rule\" in hook; it is "
        "ignored (did you mean \"trigger-rule\"?)",
        "h.yaml:3:3: warning: unknown key \"execute_command\" in hook; it is "
        "ignored (did you mean \"execute-command\"?)",
        "h.yaml:4:32: warning: unknown key \"valeu\" in response header; it "
        "is ignored (did you mean \"value\"?)",
        "h.yaml:5:49: warning: unknown key \"nmae\" in argument; it is "
        "ignored (did you mean \"name\"?)",
        "h.yaml:6:3: warning: unknown key \"completely-unrelated\" in hook; "
        "it is ignored"}},
      {R"(- id: nested
  trigger-rule:
    and:
    - match:
        type: signature
        scheme: github
        secert: s
        signature: {sorce: header}
        timestamp: {source: body}
)",
       {"h.yaml:7:9: warning: unknown key \"secert\" in match rule; it is "
        "ignored (did you mean \"secret\"?)",
        "h.yaml:8:21: warning: unknown key \"sorce\" in signature record; it "
        "is ignored (did you mean \"source\"?)",
        "h.yaml:9:29: warning: unknown timestamp source \"body\""}},
      {R"(- id: both
  trigger-rule:
    and: [{match: {type: value, value: a, parameter: {source: header, name: A}}}]
    match: {type: value, value: b, parameter: {source: heder, name: B}}
)",
       {"h.yaml:3:5: warning: rule node has \"and\" beside \"match\"; only "
        "\"and\" is evaluated",
        "h.yaml:4:56: warning: unknown argument source \"heder\" (did you "
        "mean \"header\"?)"}},
      {R"(- id: types
  trigger-rule:
    or:
    - match: {type: valeu, value: a}
    - not: {match: {type: regex, regex: "(unclosed", parameter: {source: string, name: x}}}
    - match: {value: b}
)",
       {"h.yaml:4:21: warning: unknown match type \"valeu\" (did you mean "
        "\"value\"?)",
        "h.yaml:5:41: warning: regex does not compile: missing ): (unclosed",
        "h.yaml:6:14: warning: match rule has no type; it never holds"}},
      {R"(- response-message: no id
- id: a
  trigger-rule: {match: {type: payload-hmac-sha1, secret: ""}}
- id: a
)",
       {"h.yaml:1:3: warning: hook has no id; it is served at the bare URL "
        "prefix (/hooks/)",
        "h.yaml:3:59: warning: empty secret: anyone can sign a request with "
        "it",
        "h.yaml:4:7: warning: hook id \"a\" is used before (line 2); the "
        "first one answers, and a reload of this file is refused"}},
      // A regex rule alone proves nothing about the sender.
      {R"(- id: open
  execute-command: /bin/sh
  trigger-rule: {match: {type: regex, regex: "^main$", parameter: {source: payload, name: ref}}}
- id: missing
  execute-command: /nonexistent/deploy
  command-working-directory: /nonexistent
  trigger-rule: {match: {type: ip-whitelist, ip-range: 10.0.0.0/8}}
)",
       {"h.yaml:1:3: note: hook \"open\" runs a command with no signature, "
        "token or IP rule: anyone who can reach it can run it",
        "h.yaml:5:20: warning: command \"/nonexistent/deploy\" cannot be "
        "run: not an executable file",
        "h.yaml:6:30: warning: working directory \"/nonexistent\" does not "
        "exist"}},
  };
  // The YAML text is printed on a mismatch to show which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.text), c.want) << c.text;
  }
}

// Write comes from the fixture and returns the written file's path. Both scripts are made
// executable so ExecutableOnly accepts them. Both hooks use a value rule, so no unguarded note
// appears, and only the CRLF script is reported.
TEST_F(HooksFileTest, ScriptSavedWithCRLF) {
  std::string crlf = Write("crlf.sh", "#!/bin/sh\r\necho hi\r\n");
  std::string lf = Write("lf.sh", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(crlf, std::filesystem::perms::owner_all);
  std::filesystem::permissions(lf, std::filesystem::perms::owner_all);
  std::vector<std::string> got = Lines(
      "- {id: a, execute-command: " + crlf +
      ", trigger-rule: {match: {type: value, value: t, parameter: {source: "
      "header, name: T}}}}\n"
      "- {id: b, execute-command: " +
      lf +
      ", trigger-rule: {match: {type: value, value: t, parameter: {source: "
      "header, name: T}}}}\n");
  // Column 28 is where the execute-command value starts, after the 27 characters of "- {id: a,
  // execute-command: ".
  EXPECT_EQ(got, std::vector<std::string>{
                     "h.yaml:1:28: warning: command \"" + crlf +
                     "\": its first line ends in CR (saved with CRLF line "
                     "ends?), so the system looks for an interpreter whose "
                     "name ends in CR"});
}

// The limits follow max(2, size/3). "triggerrule" (11 letters, limit 3) is one insertion away.
// "secrte" (limit 2) is two substitutions from "secret". "xyz" is three from "id", which equals
// its length, so it is rejected.
TEST(LintTest, Nearest) {
  const std::vector<std::string_view> keys = {"id", "execute-command",
                                              "trigger-rule", "secret"};
  struct {
    std::string_view word;
    std::string_view want;
  } cases[] = {
      {"trigger_rule", "trigger-rule"},
      {"triggerrule", "trigger-rule"},
      {"ExecuteCommand", "execute-command"},
      {"completely-unrelated", ""},  // too far from any key
      {"secrte", "secret"},
      {"xyz", ""},
      {"or", ""},  // two edits from "id", but that is the whole word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Nearest(c.word, keys), c.want) << c.word;
  }
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  // An empty `a` takes the path where the outer loop never runs and the initial row is the answer.
  EXPECT_EQ(EditDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace kestrum::hook
