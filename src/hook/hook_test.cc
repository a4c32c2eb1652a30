// Tests of the hook records: printing, option values and hook lists.
#include "hook/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace kestrum::hook {
namespace {

// Arguments are built by aggregate initialisation in member order: Source, Name, EnvName,
// Base64Decode. Sensitive and the derived-name store keep their defaults. The quoted case shows
// that %#v escapes the quotes and the newline.
TEST(ArgumentTest, Printing) {
  Argument header{"header", "x", "", false};
  Argument full{"payload", "a.b", "VAR", true};
  Argument quoted{"string", "say \"hi\"\n", "", false};
  // Each case holds a reference to an Argument declared above, and those Arguments outlive the
  // loop.
  struct {
    std::string_view format;
    const Argument& arg;
    std::string_view want;
  } cases[] = {
      {"%v", header, "{header x  false}"},
      {"%+v", header, "{Source:header Name:x EnvName: Base64Decode:false}"},
      {"%+v", full, "{Source:payload Name:a.b EnvName:VAR Base64Decode:true}"},
      {"couldn't retrieve argument for %+v", full,
       "couldn't retrieve argument for {Source:payload Name:a.b EnvName:VAR "
       "Base64Decode:true}"},
      {"%#v", header,
       "hook.Argument{Source:\"header\", Name:\"x\", EnvName:\"\", "
       "Base64Decode:false}"},
      {"%#v", quoted,
       "hook.Argument{Source:\"string\", Name:\"say \\\"hi\\\"\\n\", "
       "EnvName:\"\", Base64Decode:false}"},
      {"%T", header, "hook.Argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Format(c.format, c.arg), c.want) << c.format;
  }
}

// Neither side is trimmed, everything after the first "=" stays in the value, and both the name
// and the value may be empty.
TEST(ResponseHeadersTest, Set) {
  struct {
    std::string_view input;
    bool ok;
    std::string_view name;
    std::string_view value;
  } cases[] = {
      {"X-Token=abc", true, "X-Token", "abc"},
      {"X-Token=a=b", true, "X-Token", "a=b"},
      {"=v", true, "", "v"},
      {"X-Empty=", true, "X-Empty", ""},
      {" X-Spaced = v ", true, " X-Spaced ", " v "},
      {"X-Token", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    ResponseHeaders headers;
    base::Error err = headers.Set(c.input);
    // A refused input must also leave the list untouched.
    if (!c.ok) {
      EXPECT_EQ(err.message(), "header flag must be in name=value format")
          << c.input;
      EXPECT_TRUE(headers.headers.empty()) << c.input;
      continue;
    }
    // ASSERT ends the test on failure, so headers[0] is never read from a list with the wrong
    // size.
    ASSERT_TRUE(err.ok()) << c.input;
    ASSERT_EQ(headers.headers.size(), 1u) << c.input;
    EXPECT_EQ(headers.headers[0].Name, c.name) << c.input;
    EXPECT_EQ(headers.headers[0].Value, c.value) << c.input;
  }
}

// A repeated name (A) is printed again, not merged, and entries keep the order they were set in.
TEST(ResponseHeadersTest, String) {
  ResponseHeaders headers;
  EXPECT_EQ(headers.String(), "name=value");
  ASSERT_TRUE(headers.Set("A=1").ok());
  EXPECT_EQ(headers.String(), "A=1");
  ASSERT_TRUE(headers.Set("B=x=y").ok());
  ASSERT_TRUE(headers.Set("A=2").ok());
  EXPECT_EQ(headers.String(), "A=1, B=x=y, A=2");
}

// A repeated path and an empty path are both stored, so the list keeps every value given.
TEST(HooksFilesTest, SetAndString) {
  HooksFiles files;
  EXPECT_EQ(files.String(), "hooks.json");
  EXPECT_TRUE(files.Set("a.json").ok());
  EXPECT_EQ(files.String(), "a.json");
  EXPECT_TRUE(files.Set("b.yaml").ok());
  EXPECT_EQ(files.String(), "a.json, b.yaml");
  EXPECT_TRUE(files.Set("a.json").ok());
  EXPECT_TRUE(files.Set("").ok());
  EXPECT_EQ(files.paths,
            (std::vector<std::string>{"a.json", "b.yaml", "a.json", ""}));
}

// Pushes straight into list(), not through Append, so lists with repeated IDs can be built for the
// tests below.
Hooks MakeHooks(
    std::initializer_list<std::pair<const char*, const char*>> id_and_command) {
  Hooks hooks;
  for (const auto& [id, command] : id_and_command) {
    Hook h;
    h.ID = id;
    h.ExecuteCommand = command;
    hooks.list().push_back(h);
  }
  return hooks;
}

// With "deploy" given twice, the first hook is found. Matching is exact in case and spacing, and
// an empty ID finds the hook whose ID is empty.
TEST(HooksTest, Match) {
  Hooks hooks = MakeHooks(
      {{"deploy", "first"}, {"build", "b"}, {"deploy", "second"}, {"", "e"}});
  struct {
    std::string_view id;
    const char* want;  // the command of the hook found, or null
  } cases[] = {
      {"deploy", "first"},  {"build", "b"}, {"Deploy", nullptr},
      {"deploy ", nullptr}, {"", "e"},      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    const Hook* h = hooks.Match(c.id);
    if (c.want == nullptr) {
      EXPECT_EQ(h, nullptr) << c.id;
    } else {
      ASSERT_NE(h, nullptr) << c.id;
      EXPECT_EQ(h->ExecuteCommand, c.want) << c.id;
    }
  }
  // An empty list finds nothing, even for the empty ID.
  EXPECT_EQ(Hooks().Match(""), nullptr);
}

TEST(HooksTest, Append) {
  Hooks hooks = MakeHooks({{"a", "1"}});
  base::Error err = hooks.Append(MakeHooks({{"b", "2"}, {"c", "3"}}));
  ASSERT_TRUE(err.ok()) << err.message();

  // The third hook repeats an ID: the two before it stay appended.
  err =
      hooks.Append(MakeHooks({{"d", "4"}, {"e", "5"}, {"b", "6"}, {"f", "7"}}));
  EXPECT_EQ(err.message(), "hook with ID b is already defined");
  std::vector<std::string> ids;
  for (const Hook& h : hooks.list()) ids.push_back(h.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The earlier b keeps its command "2"; the refused b with "6" was never added.
  EXPECT_EQ(hooks.Match("b")->ExecuteCommand, "2");

  // A list with a repeat inside itself stops at the repeat too.
  Hooks fresh;
  // The second x meets the first x, which this same call had just appended.
  err = fresh.Append(MakeHooks({{"x", "1"}, {"x", "2"}}));
  EXPECT_EQ(err.message(), "hook with ID x is already defined");
  EXPECT_EQ(fresh.size(), 1u);

  // Appending a list to itself adds nothing.
  err = fresh.Append(fresh);
  EXPECT_EQ(err.message(), "hook with ID x is already defined");
  EXPECT_EQ(fresh.size(), 1u);
  // Appending an empty list adds nothing and succeeds.
  EXPECT_TRUE(fresh.Append(Hooks()).ok());
}

}  // namespace
}  // namespace kestrum::hook
