// Tests of YAML reading and the YAML 1.1 typing of scalars.
#include "hook/yaml_typing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrum::hook {
namespace {

using Kind = YAMLValue::Kind;

// Each case checks both the kind TypePlainScalar picks and the ScalarText form of the result. For
// example, "0123" is read as octal, 1*64 + 2*8 + 3 = 83, while "08" stays text because 8 is not an
// octal digit.
TEST(TypePlainScalarTest, KindsAndTextForms) {
  // `text` is what ScalarText gives: the form a text field receives.
  struct {
    std::string_view input;
    Kind kind;
    std::string_view text;
  } cases[] = {
      {"", Kind::kNull, ""},
      {"~", Kind::kNull, ""},
      {"null", Kind::kNull, ""},
      {"Null", Kind::kNull, ""},
      {"NULL", Kind::kNull, ""},
      {"nULL", Kind::kString, "nULL"},
      {"y", Kind::kBool, "true"},
      {"Y", Kind::kBool, "true"},
      {"yes", Kind::kBool, "true"},
      {"Yes", Kind::kBool, "true"},
      {"YES", Kind::kBool, "true"},
      {"on", Kind::kBool, "true"},
      {"On", Kind::kBool, "true"},
      {"ON", Kind::kBool, "true"},
      {"true", Kind::kBool, "true"},
      {"True", Kind::kBool, "true"},
      {"TRUE", Kind::kBool, "true"},
      {"n", Kind::kBool, "false"},
      {"N", Kind::kBool, "false"},
      {"no", Kind::kBool, "false"},
      {"No", Kind::kBool, "false"},
      {"NO", Kind::kBool, "false"},
      {"off", Kind::kBool, "false"},
      {"Off", Kind::kBool, "false"},
      {"OFF", Kind::kBool, "false"},
      {"false", Kind::kBool, "false"},
      {"False", Kind::kBool, "false"},
      {"FALSE", Kind::kBool, "false"},
      {"yEs", Kind::kString, "yEs"},
      {"0", Kind::kInt, "0"},
      {"-0", Kind::kInt, "0"},
      {"42", Kind::kInt, "42"},
      {"+42", Kind::kInt, "42"},
      {"-42", Kind::kInt, "-42"},
      {"1_000", Kind::kInt, "1000"},
      {"0123", Kind::kInt, "83"},
      {"-0123", Kind::kInt, "-83"},
      {"0_7", Kind::kInt, "7"},
      {"08", Kind::kString, "08"},
      {"0x1F", Kind::kInt, "31"},
      {"0x1f", Kind::kInt, "31"},
      {"-0x1F", Kind::kInt, "-31"},
      {"0xFF_FF", Kind::kInt, "65535"},
      {"0X1F", Kind::kString, "0X1F"},
      {"0x", Kind::kString, "0x"},
      {"0xG", Kind::kString, "0xG"},
      {"0b101", Kind::kInt, "5"},
      {"0b102", Kind::kString, "0b102"},
      {"_1", Kind::kString, "_1"},
      {"9223372036854775807", Kind::kInt, "9223372036854775807"},
      {"-9223372036854775808", Kind::kInt, "-9223372036854775808"},
      {"9223372036854775808", Kind::kUint, "9223372036854775808"},
      {"18446744073709551615", Kind::kUint, "18446744073709551615"},
      // Past 64 bits a decimal is a float; other bases stay text.
      {"18446744073709551616", Kind::kFloat, "1.8446744e+19"},
      {"-9223372036854775809", Kind::kFloat, "-9.223372e+18"},
      {"0x1_0000_0000_0000_0000", Kind::kString, "0x1_0000_0000_0000_0000"},
      {"1.5", Kind::kFloat, "1.5"},
      {"-1.5", Kind::kFloat, "-1.5"},
      {".5", Kind::kFloat, "0.5"},
      {"1.", Kind::kFloat, "1"},
      {"1_000.5", Kind::kFloat, "1000.5"},
      {"1.0e+6", Kind::kFloat, "1e+06"},
      {"1.5E-3", Kind::kFloat, "0.0015"},
      {"0.1", Kind::kFloat, "0.1"},
      {"3.14159265358979", Kind::kFloat, "3.1415927"},
      // The exponent needs a sign, and a float needs a dot.
      {"1.0e6", Kind::kString, "1.0e6"},
      {"1e3", Kind::kString, "1e3"},
      {".", Kind::kString, "."},
      {"1.2.3", Kind::kString, "1.2.3"},
      {"1.0e+999", Kind::kString, "1.0e+999"},
      {".nan", Kind::kFloat, ".nan"},
      {".NaN", Kind::kFloat, ".nan"},
      {".NAN", Kind::kFloat, ".nan"},
      {".inf", Kind::kFloat, ".inf"},
      {"+.Inf", Kind::kFloat, ".inf"},
      {"-.INF", Kind::kFloat, "-.inf"},
      {".iNf", Kind::kString, ".iNf"},
      {"1:30", Kind::kString, "1:30"},
      {"2001-12-14", Kind::kString, "2001-12-14"},
      {"hello", Kind::kString, "hello"},
  };
  // Streaming the input after each expectation makes a failing case name itself among the many in
  // the table.
  for (const auto& c : cases) {
    YAMLValue v = TypePlainScalar(c.input);
    EXPECT_EQ(v.kind, c.kind) << c.input;
    EXPECT_EQ(ScalarText(v), c.text) << c.input;
  }
}

// Inputs are doubles that FormatFloat32 prints at single precision. For example, 16777217 has no
// float form, so it rounds to 16777216, and its decimal exponent 7 is at least 6, giving
// 1.6777216e+07. 1e39 is past the largest float (about 3.4e38), so it prints as .inf.
TEST(FormatFloat32Test, ShortestSinglePrecision) {
  struct {
    double input;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100000, "100000"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {16777217, "1.6777216e+07"},  // not a float: rounds to 2^24
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-10, "1.25e-10"},
      {3.4028234663852886e38, "3.4028235e+38"},
      {1e39, ".inf"},
      {-1e300, "-.inf"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {std::nan(""), ".nan"},
  };
  // Only the exact string is compared, so any change to the shortest-digits rule or to the
  // exponent threshold shows up here.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat32(c.input), c.want) << c.input;
  }
}

// Only plain scalars are typed: the quoted '0123' and "yes" stay text, and the literal block keeps
// its trailing newline. !!int reads 0x10 as 16, and !!float turns 2 into a float whose text is
// "2". The test expects the unknown !custom tag to leave 12 as text, while the untagged 0123 still
// becomes 83.
TEST(ReadYAMLTest, QuotedAndTaggedScalars) {
  auto doc = ReadYAML(
      "a: '0123'\n"
      "b: \"yes\"\n"
      "c: |\n  12\n"
      "d: !!str 12\n"
      "e: !!int 0x10\n"
      "f: !!float 2\n"
      "g: !custom 12\n"
      "h: 0123\n"
      "i:\n");
  // On failure, the reader's own message is printed, so a syntax error is visible instead of a
  // bare false.
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_EQ(doc->kind, Kind::kMap);
  struct {
    std::string_view key;
    Kind kind;
    std::string_view text;
  } want[] = {
      {"a", Kind::kString, "0123"}, {"b", Kind::kString, "yes"},
      {"c", Kind::kString, "12\n"}, {"d", Kind::kString, "12"},
      {"e", Kind::kInt, "16"},      {"f", Kind::kFloat, "2"},
      {"g", Kind::kString, "12"},   {"h", Kind::kInt, "83"},
      {"i", Kind::kNull, ""},
  };
  // The count is asserted before the loop indexes entries, so a short result cannot be read past
  // its end.
  ASSERT_EQ(doc->entries.size(), std::size(want));
  // Entries are compared by index, which relies on the map keeping the document's key order.
  for (size_t i = 0; i < std::size(want); ++i) {
    const std::string& key = doc->entries[i].key;
    const YAMLValue& value = doc->entries[i].value;
    EXPECT_EQ(key, want[i].key);
    EXPECT_EQ(value.kind, want[i].kind) << want[i].key;
    EXPECT_EQ(ScalarText(value), want[i].text) << want[i].key;
  }
}

// Keys go through ScalarText after typing: yes becomes "true", 0x1F becomes "31" and 1.0e+6
// becomes "1e+06". The quoted '~' stays the text "~" rather than being typed as null.
TEST(ReadYAMLTest, KeysBecomeText) {
  auto doc = ReadYAML("{yes: a, 0x1F: b, 1.5: c, '~': d, 1.0e+6: e}");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  std::vector<std::string> keys;
  for (const YAMLEntry& entry : doc->entries) keys.push_back(entry.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"true", "31", "1.5", "~", "1e+06"}));
}

// Each case needs only a substring of the message to match. This lets short fragments such as
// "anchor" stand for whole messages.
TEST(ReadYAMLTest, Errors) {
  struct {
    std::string_view input;
    std::string_view want;  // a part of the message
  } cases[] = {
      {"[1, 2\n", "end of sequence flow not found"},
      {"a: b: c\n", "line 1, column 5: illegal map value"},
      {"~: 1\n", "unsupported mapping key: null cannot be a key"},
      {": 1\n", "unsupported mapping key: null"},
      {"? [a]\n: 1\n", "unsupported mapping key: a list cannot be a key"},
      {"? {a: 1}\n: 1\n", "a mapping cannot be a key"},
      {"a: !!int abc\n", "line 1, column 4: cannot read \"abc\" as !!int"},
      {"a: !!bool 1\n", "as !!bool"},
      {"a: *nope\n", "anchor"},
      // An alias cycle would expand forever.
      {"&a [*a]\n", "document nested deeper than 2000 levels"},
      {"&a {x: *a}\n", "document nested deeper than 2000 levels"},
  };
  // ASSERT_FALSE stops the test at the first input that is wrongly accepted, before error() is
  // read from a successful result.
  for (const auto& c : cases) {
    auto doc = ReadYAML(c.input);
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_NE(doc.error().message().find(c.want), std::string::npos)
        << c.input << " gave: " << doc.error().message();
  }
}

// The three nesting inputs each go 100000 levels deep, far past kMaxYAMLDepth, and must fail
// cleanly rather than exhausting the stack. The alias bomb is short text, so it must be refused by
// counting expanded nodes against what the text could hold.
TEST(ReadYAMLTest, RefusesHostileDocuments) {
  std::string flow_lists = std::string(100000, '[') + std::string(100000, ']');
  std::string flow_maps;
  for (int i = 0; i < 100000; ++i) flow_maps += "{a: ";
  flow_maps += std::string(100000, '}');
  std::string block_lists;
  for (int i = 0; i < 100000; ++i) block_lists += "- ";
  block_lists += "x\n";
  // Each level doubles the aliases: 2^30 nodes from a few hundred bytes.
  std::string bomb = "a0: &a0 [x, x]\n";
  // Each line anchors a two-item list of the previous anchor, so a30 expands to 2^31 copies of x.
  for (int i = 1; i <= 30; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
            std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  }
  struct {
    std::string_view name;
    // The input is held by reference to the strings built above, which outlive the table, so
    // inputs of hundreds of kilobytes are not copied.
    const std::string& input;
    std::string_view want;
  } cases[] = {
      {"flow lists", flow_lists, "nested deeper than"},
      {"flow maps", flow_maps, "nested deeper than"},
      {"block lists", block_lists, "nested deeper than"},
      {"alias bomb", bomb, "too many nodes"},
  };
  for (const auto& c : cases) {
    auto doc = ReadYAML(c.input);
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_NE(doc.error().message().find(c.want), std::string::npos)
        << c.name << " gave: " << doc.error().message();
  }
}

// The alias b must come back as its own full list, with 1 typed as an int just as in the anchored
// original.
TEST(ReadYAMLTest, AliasesAreExpandedAndPositionsKept) {
  auto doc = ReadYAML("a: &x [1, two]\nb: *x\n");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_EQ(doc->entries.size(), 2u);
  const YAMLValue& b = doc->entries[1].value;
  ASSERT_EQ(b.kind, Kind::kList);
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[0].kind, Kind::kInt);
  EXPECT_EQ(b.items[1].text, "two");
  // Column 4 is where "&x" starts, not the "[" at column 7, so a node's position counts from its
  // anchor.
  EXPECT_EQ(doc->entries[0].value.line, 1);
  EXPECT_EQ(doc->entries[0].value.column, 4);
}

// Empty text, a lone newline and a comment-only document all read as a null document, just like an
// explicit null or ~.
TEST(ReadYAMLTest, EmptyAndNullDocuments) {
  for (std::string_view input : {"", "\n", "# only a comment\n", "null", "~"}) {
    auto doc = ReadYAML(input);
    ASSERT_TRUE(doc.ok()) << input;
    EXPECT_EQ(doc->kind, Kind::kNull) << input;
  }
}

}  // namespace
}  // namespace kestrum::hook
