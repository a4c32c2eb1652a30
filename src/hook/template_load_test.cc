// Tests of reading hooks files written as templates (LoadFromFile with
// as_template).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "hook/hook.h"

namespace kestrum::hook {
namespace {

// Each test gets its own temporary directory, a HOME that holds a space and double quotes, and no
// KESTRUM_LOAD_UNSET; TearDown puts HOME back and clears KESTRUM_LOAD_SECRET.
class TemplateLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kestrum-tmpl-XXXXXX")
            .string();
    // mkdtemp replaces the XXXXXX in tmpl's buffer in place, so tmpl then names the directory it
    // created.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    if (const char* home = getenv("HOME")) old_home_ = home;
    // Quotes in HOME would break the JSON string unless the template's js escaping is applied.
    ASSERT_EQ(setenv("HOME", "/home/kestrum \"test\"", 1), 0);
    // Guarantees getenv of this name expands to nothing, whatever the environment held.
    ASSERT_EQ(unsetenv("KESTRUM_LOAD_UNSET"), 0);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // Set only by SecretWithQuotesAndBackslashes; removed so it cannot reach other tests.
    unsetenv("KESTRUM_LOAD_SECRET");
  }

  // Writes `text` to a file and loads it as a template into `hooks`.
  base::Error Load(std::string_view text, Hooks& hooks) {
    std::string path = dir_ + "/hooks.tmpl";
    // The temporary stream is closed, and its text flushed, at the end of this statement, before
    // LoadFromFile reads the file.
    std::ofstream(path, std::ios::binary) << text;
    // true selects template expansion before parsing.
    return hooks.LoadFromFile(path, true);
  }

  std::string dir_;
  std::optional<std::string> old_home_;
};

TEST_F(TemplateLoadTest, ActionsAreReplacedByTheirValues) {
  Hooks hooks;
  // js turns each quote in HOME into \", which JSON decodes back into a quote; the unset variable
  // leaves "[]".
  base::Error err = Load(R"([{
    "id": "home",
    "execute-command": "{{ getenv "HOME" | js }}/run.sh",
    "command-working-directory": "[{{ getenv "KESTRUM_LOAD_UNSET" }}]"
  }])",
                         hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks.list()[0].ExecuteCommand, "/home/kestrum \"test\"/run.sh");
  EXPECT_EQ(hooks.list()[0].CommandWorkingDirectory, "[]");
}

TEST_F(TemplateLoadTest, SecretWithQuotesAndBackslashes) {
  // The secret holds quotes, a backslash, an apostrophe, <, >, &, = and a newline, and must come
  // back byte for byte after js escaping and JSON decoding.
  const std::string secret = "a\"b\\c'd<e>&f=\n";
  ASSERT_EQ(setenv("KESTRUM_LOAD_SECRET", secret.c_str(), 1), 0);
  Hooks hooks;
  base::Error err = Load(R"([{"id": "s", "trigger-rule": {"match": {
    "type": "payload-hmac-sha256",
    "secret": "{{ getenv "KESTRUM_LOAD_SECRET" | js }}",
    "parameter": {"source": "header", "name": "X-Signature"}}}}])",
                         hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 1u);
  ASSERT_NE(hooks.list()[0].TriggerRule, nullptr);
  ASSERT_TRUE(hooks.list()[0].TriggerRule->Match.has_value());
  EXPECT_EQ(hooks.list()[0].TriggerRule->Match->Secret, secret);
}

TEST_F(TemplateLoadTest, ExpansionComesBeforeYAML) {
  Hooks hooks;
  // Expansion yields three YAML list items with ids hook-0 to hook-2; the quotes keep len's 3 a
  // string.
  base::Error err = Load(
      "{{- range 3 }}\n- id: hook-{{ . }}\n  response-message: '{{ len \"abc\" "
      "}}'\n{{- end }}\n",
      hooks);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(hooks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hooks.list()[i].ID, "hook-" + std::to_string(i));
    EXPECT_EQ(hooks.list()[i].ResponseMessage, "3");
  }
}

TEST_F(TemplateLoadTest, TemplateErrorsLoadNothing) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"[{\"id\": \"a\"},\n {\"id\": \"{{ getenv \"HOME\" }\"}]",
       "template: hooks:2: unrecognized character in action: U+007D '}'"},
      {"[{\"id\": \"a\"}]\n{{ if 1 }}", "template: hooks:2: unexpected EOF"},
      {"[{\"id\": \"{{ nosuch }}\"}]",
       "template: hooks:1: function \"nosuch\" not defined"},
      {"[{\"id\": \"a\"},\n {\"id\": \"{{ getenv 1 }}\"}]",
       "template: hooks:2:12: executing \"hooks\" at <getenv 1>: error "
       "calling getenv: the variable name must be a string, not int"},
  };
  // A fresh Hooks per case shows that a failed template leaves the set empty.
  for (const auto& c : cases) {
    Hooks hooks;
    base::Error err = Load(c.text, hooks);
    EXPECT_EQ(err.message(), c.want) << c.text;
    EXPECT_EQ(hooks.size(), 0u) << c.text;
  }
}

}  // namespace
}  // namespace kestrum::hook
