// Tests of reading hooks files into hook records.
#include "hook/hooks_file_test_fixture.h"

namespace kestrum::hook {
namespace {

// An empty path returns no error for either value of the second argument and adds no hooks.
TEST_F(HooksFileTest, EmptyPathReadsNothing) {
  Hooks hooks;
  EXPECT_TRUE(hooks.LoadFromFile("", false).ok());
  EXPECT_TRUE(hooks.LoadFromFile("", true).ok());
  EXPECT_EQ(hooks.size(), 0u);
}

// The error text names the operation that failed and the full path. A missing file fails when it
// is opened, while the scratch directory opens but then fails when it is read.
TEST_F(HooksFileTest, ReadErrorsNameThePath) {
  Hooks hooks;
  std::string missing = dir_ + "/missing.json";
  base::Error err = hooks.LoadFromFile(missing, false);
  EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  err = hooks.LoadFromFile(dir_, false);
  EXPECT_EQ(err.message(), "read " + dir_ + ": is a directory");
}

// Blank text, a comment alone, YAML null in either spelling, an empty sequence and a bare document
// marker all load without error and give zero hooks.
TEST_F(HooksFileTest, EmptyDocumentsGiveNoHooks) {
  for (std::string_view text :
       {"", "\n\n", "# nothing\n", "null\n", "~", "[]", "---\n"}) {
    Hooks hooks;
    base::Error err = Load(text, hooks);
    EXPECT_TRUE(err.ok()) << text << ": " << err.message();
    EXPECT_EQ(hooks.size(), 0u) << text;
  }
}

// Each case fixes only which stage fails. Text that is not well-formed YAML fails while converting
// to JSON. Well-formed YAML of the wrong shape, such as a mapping, a bare word, a quoted string or
// a number, fails at unmarshaling.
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
  // Only the prefix is compared, because the rest of each message depends on where the parser
  // stopped.
  for (const auto& c : cases) {
    Hooks hooks;
    base::Error err = Load(c.input, hooks);
    // An input that loads stops the test here rather than also failing the prefix check.
    ASSERT_FALSE(err.ok()) << c.input;
    EXPECT_TRUE(StartsWith(err.message(), c.prefix))
        << c.input << " gave: " << err.message();
  }
}

// The message names the decoded type as []Hook and ends with the line and column of the offending
// node.
TEST_F(HooksFileTest, TopLevelMappingMessage) {
  Hooks hooks;
  base::Error err = Load("id: a\n", hooks);
  EXPECT_EQ(err.message(),
            "error unmarshaling JSON: cannot unmarshal object into value of "
            "type []Hook (line 1, column 1)");
}

// Every field path in the expected messages starts at [0], because each input becomes the only
// hook of a list.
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
  // The two number cases differ: 200.5 is not an integer, while 18446744073709551615 (2^64 - 1) is
  // an integer above the int64 maximum and gets "(out of range)" appended.
  for (const auto& c : cases) {
    Hooks hooks;
    // For example, "id: [a]" becomes "- id: [a]\n", a document with one hook.
    base::Error err = Load("- " + std::string(c.input) + "\n", hooks);
    // The prefix is added here so the table holds only the part that differs.
    std::string want = "error unmarshaling JSON: " + std::string(c.want);
    EXPECT_TRUE(StartsWith(err.message(), want))
        << c.input << " gave: " << err.message();
  }
}

// Loading stops at the first bad hook, and hooks already read stay in the list. Here a and b are
// kept, while d, which follows the bad c, is never added.
TEST_F(HooksFileTest, HooksBeforeAnErrorStay) {
  Hooks hooks;
  base::Error err = Load("- id: a\n- id: b\n- id: [c]\n- id: d\n", hooks);
  EXPECT_FALSE(err.ok());
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks.list()[1].ID, "b");
}

// Absent, null and empty values are told apart in the checks below. An absent or null trigger-rule
// gives no rule, an empty and-list is set but empty, null members stay unset, and null list
// elements still take a slot.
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
  // Hooks "absent" and "null-rule" both end with a null pointer, so leaving the key out and
  // writing ~ read the same.
  EXPECT_EQ(hooks.list()[0].TriggerRule, nullptr);
  EXPECT_EQ(hooks.list()[1].TriggerRule, nullptr);

  // Unlike "and: ~" in the next hook, "and: []" sets the optional to a list holding no rules.
  const auto& empty_and = hooks.list()[2].TriggerRule;
  ASSERT_NE(empty_and, nullptr);
  ASSERT_TRUE(empty_and->And.has_value());
  EXPECT_TRUE(empty_and->And->empty());

  // A rule whose members are all null is still a rule object, but none of its members is set. Null
  // list and message fields read as empty.
  const Hook& nulls = hooks.list()[3];
  ASSERT_NE(nulls.TriggerRule, nullptr);
  EXPECT_FALSE(nulls.TriggerRule->And.has_value());
  EXPECT_FALSE(nulls.TriggerRule->Or.has_value());
  EXPECT_EQ(nulls.TriggerRule->Not, nullptr);
  EXPECT_FALSE(nulls.TriggerRule->Match.has_value());
  EXPECT_TRUE(nulls.HTTPMethods.empty());
  EXPECT_TRUE(nulls.PassArgumentsToCommand.empty());
  EXPECT_EQ(nulls.ResponseMessage, "");

  // Each null element is kept as a default value: or holds two rules without a match, GET is
  // followed by "", and the argument list holds one argument with an empty source.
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

// Hook two names hook one's anchored rule and argument list through aliases, and must load with
// the same values.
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
  // Writes "{not: " the given number of times, then inner, then as many closing braces. For
  // example, NotChain(2, "X") gives "{not: {not: X}}".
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
    // Block b0 is 400 not-rules around a match rule, which is 401 levels. The blocks sit in a list
    // under x-defs, and the load succeeds with that key present.
    std::string text = "- x-defs:\n    - &b0 " +
                       NotChain(400, "{match: {type: value}}") + "\n";
    // Each further block wraps 400 more not-rules around an alias of the block before it, so block
    // i reaches 401 + 400*i levels.
    for (int i = 1; i < blocks; ++i) {
      text += "    - &b" + std::to_string(i) + " " +
              NotChain(400, "*b" + std::to_string(i - 1)) + "\n";
    }
    // The id and trigger-rule belong to the same list item as x-defs. The rule names the last
    // block: 2 blocks give 801 levels, 3 give 1201.
    text +=
        "  id: deep\n  trigger-rule: *b" + std::to_string(blocks - 1) + "\n";
    return text;
  };
  {
    Hooks hooks;
    base::Error err = Load(file(2), hooks);  // 801 levels
    ASSERT_TRUE(err.ok()) << err.message();
    const Rules* r = hooks.list()[0].TriggerRule.get();
    // Counts the rules down the not-chain, starting at 1 for the top rule and stopping at the rule
    // that has no not.
    int depth = 1;
    for (; r->Not != nullptr; r = r->Not.get()) ++depth;
    EXPECT_EQ(depth, 801);
    EXPECT_TRUE(r->Match.has_value());
  }
  {
    Hooks hooks;
    // The 1201 levels pass conversion to JSON and are refused at unmarshaling, because they exceed
    // 1000.
    base::Error err = Load(file(3), hooks);  // 1201 levels
    EXPECT_TRUE(StartsWith(err.message(),
                           "error unmarshaling JSON: trigger rule nested "
                           "deeper than 1000 levels"))
        << err.message();
  }
}

// Every text here is refused during conversion to JSON. The texts are 100000 nested lists, 100000
// nested mappings, 100000 nested and-rules, a hook whose rule names the hook itself, and aliases
// that double at each step.
TEST_F(HooksFileTest, HostileFilesAreRefused) {
  std::string lists = std::string(100000, '[') + std::string(100000, ']');
  std::string maps;
  for (int i = 0; i < 100000; ++i) maps += "{a: ";
  maps += std::string(100000, '}');
  std::string rules = "- id: x\n  trigger-rule: ";
  for (int i = 0; i < 100000; ++i) rules += "{and: [";
  rules += std::string(100000, ']') + "\n";
  // The anchor h is on the hook itself and its rule's not names h, so expanding the alias would
  // never end.
  std::string cycle = "- &h\n  id: x\n  trigger-rule: {not: *h}\n";
  std::string bomb =
      "- id: x\n  trigger-rule: {and: &a0 [{match: {}}, {match: {}}]}\n  x:\n";
  // a0 holds two match rules, and each a_i holds two rules that both name a_{i-1}. Fully expanded,
  // a40 would reach 2^41 match rules.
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

// The version depends only on the file text. Both hooks of one load share it, a second load of the
// same text gives it again, and one added comment line changes it.
TEST_F(HooksFileTest, EveryHookCarriesTheVersionOfItsFileText) {
  const std::string a = "- id: one\n  execute-command: /bin/true\n"
                        "- id: two\n  execute-command: /bin/true\n";
  const std::string b = a + "# another file\n";
  Hooks first, again, other;
  ASSERT_TRUE(Load(a, first).ok());
  ASSERT_TRUE(Load(a, again).ok());
  ASSERT_TRUE(Load(b, other).ok());
  const std::string& version = first.list()[0].SourceVersion;
  // SHA-256 of the text: 64 lower-case hex digits.
  EXPECT_EQ(version,
            "0c2b18bca6ce090bbd67eb365852a5bd90e785039af900665805fb81fdf9a27d");
  // The version belongs to the load, not to each hook, so the second hook carries the same value.
  EXPECT_EQ(first.list()[1].SourceVersion, version);
  EXPECT_EQ(again.list()[0].SourceVersion, version);
  EXPECT_NE(other.list()[0].SourceVersion, version);
  // The changed text still gives a 64-digit value.
  EXPECT_EQ(other.list()[0].SourceVersion.size(), 64u);
}

}  // namespace
}  // namespace kestrum::hook
