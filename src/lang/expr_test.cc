// Tests of rule expressions through their public interface: compiling,
// evaluating against request maps, errors and the printed result form.
#include "lang/expr_test_fixture.h"

namespace kestrum::lang {
namespace {

// Integer operands stay integers, so 7 / 2 truncates to 3, until a double takes part or the result
// leaves the 64-bit range; then the result is a double. A double with no fraction prints without
// one, so 1.5 * 2 gives 3. "-9223372036854775808" works because the parser folds the sign into the
// literal. "-(-9223372036854775808)" keeps a unary minus over that literal and overflows to
// 9223372036854776000.
TEST_F(ExprTest, Arithmetic) {
  // Each pair is an input and its expected printed form. Strings appear in single quotes, lists as
  // JSON, null as <nil>, and a failure as "error: " plus the message and its line:column. The
  // concatenation error sits at column 15, the "+", because a binary node takes its operator's
  // position.
  RunCases({
      {"1 + 1", "2"},
      {"7 - 10", "-3"},
      {"6 * 7", "42"},
      // Two integers divide to an integer, truncating toward zero.
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"7 / 2.0", "3.5"},
      {"1.5 * 2", "3"},
      {"7.5 % 2", "1.5"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"2e3", "2000"},
      {"1.0", "1"},
      {"- -1", "1"},
      {"-(2 + 3)", "-5"},
      {"1.0 / 0", "+Inf"},
      {"-1 / 0.0", "-Inf"},
      // Values of the payload become numbers when an operator needs them.
      {"Payload.count * 2", "6"},
      {"Payload.n * 2", "3"},
      {"-Payload.count", "-3"},
      {"-Payload.n", "-1.5"},
      {"Payload.big + 0", "1.2345678901234568e+29"},
      // Results beyond 64 bits are computed in double precision.
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807 + 1", "9223372036854776000"},
      {"-9223372036854775808 - 1", "-9223372036854776000"},
      {"3037000500 * 3037000500", "9223372037000250000"},
      {"-9223372036854775808 / -1", "9223372036854776000"},
      {"-(-9223372036854775808)", "9223372036854776000"},
      {"-9223372036854775808 % -1", "0"},
      {"9223372036854775807 - 1", "9223372036854775806"},
      {"9223372036854775808", "9223372036854776000"},
      // Concatenation.
      {"'ab' + \"cd\"", "'abcd'"},
      {"[1] + [2, 'x']", "[1,2,\"x\"]"},
      {"Payload.empty + Payload.commits[0].id",
       "error: cannot apply + to list and string (1:15)"},
  });
}

// This checks values rather than their printed form. A number computed by the expression gets its
// short text, "2" or "2000". One read from the payload keeps the text it arrived with, "1.50".
TEST_F(ExprTest, ResultsAreRequestValues) {
  struct {
    std::string input;
    DynamicValue want;
  } cases[] = {
      {"1 + 1", DynamicValue::Number("2")},
      {"7 / 2.0", DynamicValue::Number("3.5")},
      {"2e3", DynamicValue::Number("2000")},
      // A number read from the payload keeps its text.
      {"Payload.n", DynamicValue::Number("1.50")},
      {"'x' + 'y'", DynamicValue::String("xy")},
      {"null", DynamicValue::Null()},
      {"Payload.missing", DynamicValue::Null()},
      {"[1, true]", DynamicValue::List(
                        {DynamicValue::Number("1"), DynamicValue::Bool(true)})},
      {"Payload.commits[1].author",
       [] {
         ValueMap m = ValueMap::MakeSet();
         m.Insert("name", DynamicValue::String("carol"));
         return DynamicValue::Map(std::move(m));
       }()},
  };
  for (const auto& c : cases) {
    base::Result<DynamicValue> got = Run(c.input);
    // ASSERT_TRUE ends the test on a failed case before *got is read.
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    // FormatResult is streamed so a mismatch shows what the expression actually gave.
    EXPECT_EQ(*got, c.want) << c.input << " gave " << FormatResult(*got);
  }
}

// Equality never fails on mixed kinds; it is just false. Numbers compare by value across integer
// and double, inside lists and maps too, but exactly. 9007199254740993 is 2^53 + 1, which no
// double holds, so it is unequal to and greater than 9007199254740992.0. 'Z' sorts before 'a', so
// ordering does not fold case. Dividing a double by zero is allowed, giving the NaN used here.
TEST_F(ExprTest, Comparisons) {
  RunCases({
      {"1 == 1.0", "true"},
      {"1 != 1.0", "false"},
      {"'a' == 'a'", "true"},
      // Different kinds are unequal, not an error.
      {"1 == '1'", "false"},
      {"null == nil", "true"},
      {"null == false", "false"},
      {"[1, [2, {'a': 3}]] == [1.0, [2, {'a': 3.0}]]", "true"},
      {"[1, 2] == [2, 1]", "false"},
      {"{'a': 1} == {'a': 1, 'b': 2}", "false"},
      {"Payload.obj == {'k': 'v'}", "true"},
      {"Payload.commits[0].author == {'name': 'alice'}", "true"},
      {"Payload.n == 1.5", "true"},
      {"Payload.count == 3.0", "true"},
      // Integers and doubles compare exactly.
      {"9007199254740993 == 9007199254740992.0", "false"},
      {"9007199254740992 == 9007199254740992.0", "true"},
      {"9007199254740993 > 9007199254740992.0", "true"},
      {"1 < 2", "true"},
      {"2 <= 2", "true"},
      {"2 > 2", "false"},
      {"2 >= 2.5", "false"},
      {"-1 < -0.5", "true"},
      {"'abc' < 'abd'", "true"},
      {"'Z' < 'a'", "true"},
      {"'b' >= 'b'", "true"},
      {"Payload.count > 2", "true"},
      {"Payload.n < 2", "true"},
      {"Payload.big > 9223372036854775807", "true"},
      // NaN is unordered and unequal to itself.
      {"0.0 / 0 == 0.0 / 0", "false"},
      {"0.0 / 0 < 1", "false"},
      {"0.0 / 0 >= 1", "false"},
      {"Payload == Payload", "true"},
  });
}

// && and || need booleans, but only on the sides they evaluate. "false && Payload.count" is false,
// while "true && Payload.count" fails at the "&&" (1:6). Integer division by zero is an error, so
// 1 / 0 marks a side that must not be evaluated.
TEST_F(ExprTest, LogicShortCircuits) {
  RunCases({
      {"true && false", "false"},
      {"true and true", "true"},
      {"false || true", "true"},
      {"false or false", "false"},
      {"!true", "false"},
      {"not false", "true"},
      {"!!true", "true"},
      {"not not false", "false"},
      // The right side is not evaluated when the left decides.
      {"false && (1 / 0 == 1)", "false"},
      {"true || 1 / 0 == 1", "true"},
      {"false and Payload.nul.x", "false"},
      {"true or Payload.nul.x", "true"},
      {"false && Payload.count", "false"},
      {"true && (1 / 0 == 1)", "error: integer division by zero (1:12)"},
      {"true && Payload.count", "error: cannot apply && to number (1:6)"},
      {"Payload.count || true", "error: cannot apply || to number (1:15)"},
      // ?? and ?: evaluate only the side they give.
      {"Payload.ref ?? 1 / 0", "'refs/heads/main'"},
      {"true ? 1 : 1 / 0", "1"},
      {"false ? 1 / 0 : 2", "2"},
  });
}

// in looks for an equal element in a list or a key in a map. So 'nul' in Payload is true even
// though that key's value is null. On a string, in fails rather than searching; contains does
// that. matches searches anywhere unless anchored, and its right side may be any string
// expression: + binds tighter than matches.
TEST_F(ExprTest, Membership) {
  RunCases({
      {"'alice' in ['alice', 'bob']", "true"},
      {"'carol' in ['alice', 'bob']", "false"},
      {"'x' not in ['a']", "true"},
      {"'a' not in ['a']", "false"},
      {"1 in [1.0]", "true"},
      {"{'a': [1]} in [{'a': [1.0]}]", "true"},
      {"null in [1, null]", "true"},
      {"'ref' in Payload", "true"},
      {"'nope' in Payload", "false"},
      {"'nope' not in Payload", "true"},
      {"'nul' in Payload", "true"},
      {"'X-Github-Event' in Headers", "true"},
      {"'x' in Payload.ref",
       "error: cannot apply in to string and string (1:5)"},
      {"1 in Payload.obj", "error: cannot apply in to number and map (1:3)"},
      {"'hello' contains 'ell'", "true"},
      {"'hello' contains 'xyz'", "false"},
      {"'hello' startsWith 'he'", "true"},
      {"'hello' startsWith 'lo'", "false"},
      {"'hello' endsWith 'lo'", "true"},
      {"'' endsWith ''", "true"},
      {"Payload.ref startsWith 'refs/'", "true"},
      // Patterns search anywhere unless anchored.
      {"'abc123' matches '[0-9]+'", "true"},
      {"'abc' matches 'b'", "true"},
      {"'abc' matches '^b'", "false"},
      {"'abc' matches '^abc$'", "true"},
      // Patterns work on code points.
      {"Payload.s matches '^h.llo$'", "true"},
      {"'ref' matches Payload.ref", "false"},
      {"Payload.ref matches 'ref' + 's/'", "true"},
      {"Payload.count contains '3'",
       "error: cannot apply contains to number and string (1:15)"},
  });
}

TEST_F(ExprTest, NullAndMissingValues) {
  RunCases({
      {"Payload.missing", "<nil>"},
      {"Payload.missing ?? 'd'", "'d'"},
      {"Payload.ref ?? 'd'", "'refs/heads/main'"},
      {"null ?? null ?? 3", "3"},
      {"false ?? true", "false"},
      {"Payload.pull_request?.merged", "<nil>"},
      {"Payload.pull_request?.merged ?? false", "false"},
      {"Payload.missing?.[0]", "<nil>"},
      {"Payload.missing?.[1 / 0]", "<nil>"},
      {"Payload.obj?.k", "'v'"},
      {"Payload.commits?.[1].id", "'b2'"},
      {"Payload.obj?.['k']", "'v'"},
      {"Headers['X-Github-Event']", "'push'"},
      // Header names are canonical.
      {"Headers['x-github-event']", "<nil>"},
      {"Payload.pull_request.merged",
       "error: cannot access member merged of null (1:21)"},
      {"Payload.nul?.a.b", "error: cannot access member b of null (1:15)"},
      {"Payload.missing[0]", "error: cannot index null with number (1:16)"},
      {"Payload.ref?.x", "error: cannot access member x of string (1:12)"},
      {"Payload.count?.[0]", "error: cannot index number with number (1:14)"},
  });
}

// With every request map default-constructed, each acts as an empty map, yet Payload alone prints
// as null. The expected texts are FormatResult's output, which leaves strings unquoted, as "none"
// shows.
TEST_F(ExprTest, UnsetMapsHaveNoKeys) {
  ValueMap unset;
  // One unset map serves for all three maps of the environment.
  ExpressionEnv env{unset, unset, unset};
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"Payload.ref ?? 'none'", "none"},
      {"len(Payload)", "0"},
      {"Payload == {}", "true"},
      {"'a' in Query", "false"},
      {"Payload", "null"},
  };
  // The compiled expression comes back as a shared pointer to const and is evaluated here against
  // the unset environment.
  for (const auto& c : cases) {
    base::Result<std::shared_ptr<const Expression>> expr =
        CompileExpression(c.input);
    ASSERT_TRUE(expr.ok()) << c.input << ": " << expr.error().message();
    base::Result<DynamicValue> v = Evaluate(**expr, env);
    ASSERT_TRUE(v.ok()) << c.input << ": " << v.error().message();
    EXPECT_EQ(FormatResult(*v), c.want) << c.input;
  }
}

// Negative indexes count from the end: -1 is the last element, and -2 on a two-element list is the
// first. An index must be a whole number but may be written as a double, such as 1.0. Even the
// extreme 64-bit indexes are reported as out of range. Errors point at the "[", column 16 in
// Payload.commits[2]. Strings index by code point, and a repeated map key keeps its last value.
TEST_F(ExprTest, Indexing) {
  RunCases({
      {"Payload.commits[0].id", "'a1'"},
      {"Payload.commits[-1].id", "'b2'"},
      {"Payload.commits[-2].id", "'a1'"},
      {"Payload['commits'][0]['author']['name']", "'alice'"},
      {"Payload.commits[Payload.count - 2].author.name", "'carol'"},
      {"[1, 2, 3][1]", "2"},
      {"[1, 2, 3][1.0]", "2"},
      {"{'a': 1}['a']", "1"},
      {"{'a': 1, 'a': 2}.a", "2"},
      {"{'a': 1}.b", "<nil>"},
      {"Payload.obj.k", "'v'"},
      {"Payload.deep.a.a.a", "1"},
      // Strings index by code point.
      {"Payload.s[1]", "'\xC3\xA9'"},
      {"Payload.s[-1]", "'o'"},
      {"'abc'[0]", "'a'"},
      {"Payload.commits[2]",
       "error: index 2 out of range for list of length 2 (1:16)"},
      {"Payload.commits[-3]",
       "error: index -3 out of range for list of length 2 (1:16)"},
      {"Payload.empty[0]",
       "error: index 0 out of range for list of length 0 (1:14)"},
      {"Payload.s[5]",
       "error: index 5 out of range for string of length 5 (1:10)"},
      {"[1][0.5]", "error: index 0.5 is not an integer (1:4)"},
      {"[1][9223372036854775807]",
       "error: index 9223372036854775807 out of range for list of length 1 "
       "(1:4)"},
      {"[1][-9223372036854775808]",
       "error: index -9223372036854775808 out of range for list of length 1 "
       "(1:4)"},
      {"Payload.commits['0']", "error: cannot index list with string (1:16)"},
      {"Payload.obj[0]", "error: cannot index map with number (1:12)"},
      {"Payload.in ?? Payload.true ?? 'keywords as members'",
       "'keywords as members'"},
  });
}

// Errors from calls are placed at the function name (1:1). Argument numbers in messages start at
// 1, but join counts elements from 0, so its second element is element 1. toJSON writes map keys
// sorted and keeps a payload number's text, 1.50. split with an empty separator cuts between code
// points, and an empty input gives one empty string.
TEST_F(ExprTest, Functions) {
  RunCases({
      {"len('h\\u00e9llo')", "5"},
      {"len(Payload.s)", "5"},
      {"len([1, 2])", "2"},
      {"len({'a': 1})", "1"},
      {"len(Payload.commits)", "2"},
      {"len(Headers)", "2"},
      {"len('')", "0"},
      {"lower('AbC-\xC3\x89')", "'abc-\xC3\x89'"},
      {"upper('abc')", "'ABC'"},
      {"trim('  a b \\n\\t')", "'a b'"},
      {"trimPrefix(Payload.ref, 'refs/heads/')", "'main'"},
      {"trimPrefix('abc', 'x')", "'abc'"},
      {"trimSuffix('a.txt', '.txt')", "'a'"},
      {"trimSuffix('a.txt', 'a')", "'a.txt'"},
      {"split('a,b,,c', ',')", "[\"a\",\"b\",\"\",\"c\"]"},
      {"split('', ',')", "[\"\"]"},
      {"split('h\\u00e9', '')", "[\"h\",\"\xC3\xA9\"]"},
      {"join(['a', 'b'], '-')", "'a-b'"},
      {"join([], '-')", "''"},
      {"join(split('a.b', '.'), '/')", "'a/b'"},
      {"string(7 / 2)", "'3'"},
      {"string(7 / 2.0)", "'3.5'"},
      {"string(Payload.n)", "'1.5'"},
      {"string(true)", "'true'"},
      {"string(null)", "'<nil>'"},
      {"string('s')", "'s'"},
      {"string([1, 'a'])", "'[1,\"a\"]'"},
      {"int('42')", "42"},
      {"int('-3.9')", "-3"},
      {"int(3.9)", "3"},
      {"int(Payload.count)", "3"},
      {"int('9223372036854775807')", "9223372036854775807"},
      {"float('2.5')", "2.5"},
      {"float(7) / 2", "3.5"},
      {"float(Payload.count) / 2", "1.5"},
      {"toJSON({'b': 1, 'a': [true, null, 'x']})",
       "'{\"a\":[true,null,\"x\"],\"b\":1}'"},
      {"toJSON(Payload.n)", "'1.50'"},
      {"toJSON(Payload.obj)", "'{\"k\":\"v\"}'"},
      {"fromJSON('{\"a\": [1, 2]}').a[1]", "2"},
      {"fromJSON('5') + 1", "6"},
      {"fromJSON(toJSON(Payload.commits))[1].author.name", "'carol'"},
      {"fromJSON('[{\"a\":{\"b\":[7]}}]')[0].a.b[-1]", "7"},
      // Wrong kinds found while running.
      {"len(Payload.missing)",
       "error: argument 1 of len must be string, list or map, not null (1:1)"},
      {"lower(Payload.count)",
       "error: argument 1 of lower must be string, not number (1:1)"},
      {"join(['a', 1], '-')",
       "error: join: element 1 is number, not string (1:1)"},
      {"int('abc')", "error: int: cannot convert \"abc\" to int (1:1)"},
      {"int('1e30')", "error: int: 1e+30 is out of the range of int (1:1)"},
      {"int(Payload.ref)",
       "error: int: cannot convert \"refs/heads/main\" to int (1:1)"},
      {"float('nan')", "error: float: cannot convert \"nan\" to float (1:1)"},
      {"toJSON([1.0 / 0])",
       "error: toJSON: cannot encode an infinity or NaN as JSON (1:1)"},
  });
  // The text after the fixed prefix is not pinned down, so only the start of the message is
  // checked. rfind from position 0 can match only at the beginning.
  EXPECT_EQ(Show("fromJSON('[1,')").rfind("error: fromJSON: invalid JSON: ", 0),
            0u)
      << Show("fromJSON('[1,')");
}

}  // namespace
}  // namespace kestrum::lang
