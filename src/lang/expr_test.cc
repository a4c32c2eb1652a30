// Tests of rule expressions through their public interface: compiling,
// evaluating against request maps, errors and the printed result form.
#include "lang/expr.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "request/json.h"

namespace kestrum::lang {
namespace {

using request::DynamicValue;
using request::ValueMap;

constexpr char kPayload[] = R"({
  "ref": "refs/heads/main",
  "commits": [
    {"id": "a1", "author": {"name": "alice"}},
    {"id": "b2", "author": {"name": "carol"}}
  ],
  "n": 1.50,
  "big": 123456789012345678901234567890,
  "count": 3,
  "s": "h\u00e9llo",
  "empty": [],
  "obj": {"k": "v"},
  "nul": null,
  "flag": true,
  "bad": "(",
  "pull_request": null,
  "deep": {"a": {"a": {"a": 1}}}
})";

class ExprTest : public ::testing::Test {
 protected:
  ExprTest() {
    headers_ = ValueMap::MakeSet();
    headers_.Insert("X-Github-Event", DynamicValue::String("push"));
    headers_.Insert("Content-Type", DynamicValue::String("application/json"));
    query_ = ValueMap::MakeSet();
    query_.Insert("token",
                  DynamicValue::String("0123456789abcdef0123456789abcdef"));
    base::Result<ValueMap> payload = request::DecodeJSONObject(kPayload);
    EXPECT_TRUE(payload.ok()) << payload.error().message();
    if (payload.ok()) payload_ = std::move(*payload);
  }

  ExpressionEnv Env() const {
    return ExpressionEnv{headers_, query_, payload_};
  }

  // The result of compiling and running `text`, or "error: <message>".
  base::Result<DynamicValue> Run(const std::string& text) const {
    base::Result<std::shared_ptr<const Expression>> expr =
        CompileExpression(text);
    if (!expr.ok()) return expr.error();
    return Evaluate(**expr, Env());
  }

  // The printed result, with strings in single quotes so that they differ
  // from numbers and booleans; or "error: <message>".
  std::string Show(const std::string& text) const {
    base::Result<DynamicValue> v = Run(text);
    if (!v.ok()) return "error: " + v.error().message();
    if (v->kind() == DynamicValue::Kind::kString) return "'" + v->text() + "'";
    return FormatResult(*v);
  }

  struct Case {
    std::string input;
    std::string want;
  };
  void RunCases(const std::vector<Case>& cases) const {
    for (const Case& c : cases) EXPECT_EQ(Show(c.input), c.want) << c.input;
  }

  ValueMap headers_;
  ValueMap query_;
  ValueMap payload_;
};

TEST_F(ExprTest, Arithmetic) {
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
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.input << " gave " << FormatResult(*got);
  }
}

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

TEST_F(ExprTest, UnsetMapsHaveNoKeys) {
  ValueMap unset;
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
  for (const auto& c : cases) {
    base::Result<std::shared_ptr<const Expression>> expr =
        CompileExpression(c.input);
    ASSERT_TRUE(expr.ok()) << c.input << ": " << expr.error().message();
    base::Result<DynamicValue> v = Evaluate(**expr, env);
    ASSERT_TRUE(v.ok()) << c.input << ": " << v.error().message();
    EXPECT_EQ(FormatResult(*v), c.want) << c.input;
  }
}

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
  EXPECT_EQ(Show("fromJSON('[1,')").rfind("error: fromJSON: invalid JSON: ", 0),
            0u)
      << Show("fromJSON('[1,')");
}

TEST_F(ExprTest, PrecedenceAndAssociativity) {
  RunCases({
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"10 - 4 - 3", "3"},
      {"100 / 10 / 5", "2"},
      {"2 * 3 % 4", "2"},
      {"1 + 5 % 3", "3"},
      {"10 - 6 / 2", "7"},
      {"2 + 3 * 4", "14"},
      {"2 - 1 - 1", "0"},
      {"'a' + 'b' + 'c'", "'abc'"},
      // Unary operators bind tighter than binary ones.
      {"!true && false", "false"},
      {"-2 + 3", "1"},
      // Additive over membership over relational over equality.
      {"1 + 2 in [3]", "true"},
      {"'a' in ['a'] == true", "true"},
      {"1 < 2 == true", "true"},
      {"1 + 1 == 2", "true"},
      // && over ||.
      {"true || false && false", "true"},
      {"(true || false) && false", "false"},
      {"false && false || true", "true"},
      // ?? is the loosest binary operator.
      {"false ?? true || true", "false"},
      {"null ?? 1 + 1", "2"},
      // ?: is looser still, and groups to the right.
      {"true ? 1 : 2 + 10", "1"},
      {"false ? 1 : 2 + 10", "12"},
      {"false ? 1 : true ? 2 : 3", "2"},
      {"true ? false ? 1 : 2 : 3", "2"},
      {"null ?? false ? 'y' : 'n'", "'n'"},
      {"1 +\n 2\t*\r\n3", "7"},
  });
}

TEST_F(ExprTest, ReferenceExamples) {
  RunCases({
      {R"(Headers["X-Github-Event"] == "push" && Payload.ref == "refs/heads/main")",
       "true"},
      {R"(Payload.commits[0].author.name in ["alice", "bob"])", "true"},
      {R"(Payload.commits[1].author.name in ["alice", "bob"])", "false"},
      {R"(len(Payload.commits ?? []) > 0 and Query.token matches "^[a-f0-9]{32}$")",
       "true"},
      {R"(len(Payload.missing ?? []) > 0 and Query.token matches "^[a-f0-9]{32}$")",
       "false"},
      {"Payload.pull_request?.merged ?? false", "false"},
  });
  payload_.Insert("pull_request", *request::DecodeJSON(R"({"merged": true})"));
  EXPECT_EQ(Show("Payload.pull_request?.merged ?? false"), "true");
}

TEST_F(ExprTest, CompileErrors) {
  RunCases({
      {"Body == 1", "error: unknown name Body (1:1)"},
      {"Headers == Bodyx", "error: unknown name Bodyx (1:12)"},
      {"payload.ref", "error: unknown name payload (1:1)"},
      {"true &&\n  Body", "error: unknown name Body (2:3)"},
      {"len", "error: unknown name len (1:1)"},
      {"foo(1)", "error: unknown function foo (1:1)"},
      {"Payload(1)", "error: unknown function Payload (1:1)"},
      {"len()", "error: wrong number of arguments to len: want 1, got 0 (1:1)"},
      {"len('a', 'b')",
       "error: wrong number of arguments to len: want 1, got 2 (1:1)"},
      {"trimPrefix('a')",
       "error: wrong number of arguments to trimPrefix: want 2, got 1 (1:1)"},
      {"1 + join(['a'])",
       "error: wrong number of arguments to join: want 2, got 1 (1:5)"},
      {"'a' matches '('", "error: invalid pattern \"(\": missing ): ( (1:13)"},
      {"false && 'a' matches 'x**'",
       "error: invalid pattern \"x**\": bad repetition operator: ** (1:22)"},
      // Operands whose kinds are known and wrong.
      {"'a' < 1", "error: cannot compare string and number (1:5)"},
      {"'a' + 1", "error: cannot apply + to string and number (1:5)"},
      {"[1] - [1]", "error: cannot apply - to list and list (1:5)"},
      {"!1", "error: cannot apply ! to number (1:1)"},
      {"-'a'", "error: cannot apply - to string (1:1)"},
      {"1 && true", "error: cannot apply && to number (1:3)"},
      {"1 ? 2 : 3", "error: cannot use number as a condition (1:3)"},
      {"null.x", "error: cannot access member x of null (1:5)"},
      {"[1].x", "error: cannot access member x of list (1:4)"},
      {"Headers[0]", "error: cannot index map with number (1:8)"},
      {"len(1)",
       "error: argument 1 of len must be string, list or map, not number "
       "(1:1)"},
      {"(true ? 'a' : null) < 1",
       "error: cannot compare null or string and number (1:21)"},
      {"1 in 2", "error: cannot apply in to number and number (1:3)"},
      // Syntax.
      {"", "error: unexpected end of expression (1:1)"},
      {"   \n ", "error: unexpected end of expression (2:2)"},
      {"1 +", "error: unexpected end of expression (1:4)"},
      {"(1 + 2", "error: unexpected end of expression, expected \")\" (1:7)"},
      {"[1, 2",
       "error: unexpected end of expression, expected \",\" or \"]\" (1:6)"},
      {"len(1 2)", "error: unexpected number 2, expected \",\" or \")\" (1:7)"},
      {"1 2", "error: unexpected number 2 (1:3)"},
      {"[1,]", "error: unexpected \"]\" (1:4)"},
      {"Payload.'x'",
       "error: unexpected string \"x\", expected a member name (1:9)"},
      {"Payload.",
       "error: unexpected end of expression, expected a member name (1:9)"},
      {"Payload[0",
       "error: unexpected end of expression, expected \"]\" (1:10)"},
      {"true ? 1", "error: unexpected end of expression, expected \":\" (1:9)"},
      {"{1: 2}", "error: unexpected number 1, expected a string key (1:2)"},
      {"{'a' 2}", "error: unexpected number 2, expected \":\" (1:6)"},
      {"{'a': 2",
       "error: unexpected end of expression, expected \",\" or \"}\" (1:8)"},
      {"in", "error: unexpected name in (1:1)"},
      {"1 not 2", "error: unexpected name not (1:3)"},
      {"Payload.f(1)", "error: unexpected \"(\" (1:10)"},
      {"'abc", "error: unterminated string (1:1)"},
      {"'ab\\", "error: unterminated string (1:1)"},
      {"'a\\qb'", "error: invalid escape \\q in string (1:3)"},
      {"'\\u12'", "error: malformed \\u escape (1:2)"},
      {"1 = 1", "error: unexpected character \"=\" (1:3)"},
      {"true & false", "error: unexpected character \"&\" (1:6)"},
      {"'\xC3\xA9' # x", "error: unexpected character \"#\" (1:5)"},
      {"1e", "error: malformed number 1e (1:1)"},
      {"2e+x", "error: malformed number 2e+x (1:1)"},
  });
}

TEST_F(ExprTest, StringLiterals) {
  RunCases({
      {R"("a\"b")", "'a\"b'"},
      {R"('a\'b')", "'a'b'"},
      {R"('a"b')", "'a\"b'"},
      {R"("\\ \n\r\t")", "'\\ \n\r\t'"},
      {R"("\u00e9\u20AC")", "'\xC3\xA9\xE2\x82\xAC'"},
      {R"("\ud83d\ude00")", "'\xF0\x9F\x98\x80'"},
      {R"("\ud800x")", "'\xEF\xBF\xBDx'"},
      {"'line\nbreak'", "'line\nbreak'"},
  });
}

TEST_F(ExprTest, RunTimeErrors) {
  payload_.Insert("weird", DynamicValue::Number("12abc"));
  RunCases({
      {"1 / 0", "error: integer division by zero (1:3)"},
      {"Payload.count % 0", "error: integer division by zero (1:15)"},
      {"Payload.count / (Payload.count - 3)",
       "error: integer division by zero (1:15)"},
      {"Payload.ref < 1", "error: cannot compare string and number (1:13)"},
      {"Headers['X-Github-Event'] >= 1",
       "error: cannot compare string and number (1:27)"},
      {"Payload.ref + 1", "error: cannot apply + to string and number (1:13)"},
      {"Payload.count ? 1 : 2",
       "error: cannot use number as a condition (1:15)"},
      {"!Payload.ref", "error: cannot apply ! to string (1:1)"},
      {"-Payload.obj", "error: cannot apply - to map (1:1)"},
      {"'a' matches Payload.bad",
       "error: invalid pattern \"(\": missing ): ( (1:5)"},
      {"Payload.weird + 1", "error: invalid number \"12abc\" (1:15)"},
  });
}

// Builds `prefix` repeated n times, then `middle`, then `suffix` n times.
std::string Nest(const std::string& prefix, size_t n, const std::string& middle,
                 const std::string& suffix) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += prefix;
  s += middle;
  for (size_t i = 0; i < n; ++i) s += suffix;
  return s;
}

TEST_F(ExprTest, DeepNestingIsRefused) {
  constexpr size_t kDeep = 100000;
  const std::string cases[] = {
      Nest("(", kDeep, "1", ")"),          Nest("[", kDeep, "1", "]"),
      Nest("{'a': ", kDeep, "1", "}"),     Nest("len(", kDeep, "'x'", ")"),
      Nest("!", kDeep, "true", ""),        Nest("not ", kDeep, "true", ""),
      Nest("-", kDeep, "1", ""),           Nest("", kDeep, "Payload", ".a"),
      Nest("", kDeep, "Payload", "?.a"),   Nest("", kDeep, "Payload", "[0]"),
      Nest("", kDeep, "1", " + 1"),        Nest("", kDeep, "null", " ?? null"),
      Nest("true ? 1 : ", kDeep, "2", ""), Nest("Payload[", kDeep, "'a'", "]"),
      Nest("", 2000, "1", "-1"),
  };
  for (const std::string& text : cases) {
    base::Result<std::shared_ptr<const Expression>> expr =
        CompileExpression(text);
    ASSERT_FALSE(expr.ok()) << text.substr(0, 40);
    EXPECT_NE(expr.error().message().find(
                  "expression nested more than 1000 levels deep ("),
              std::string::npos)
        << text.substr(0, 40) << ": " << expr.error().message();
  }
}

TEST_F(ExprTest, NestingUpToTheLimitRuns) {
  struct {
    std::string input;
    std::string want;
    bool ok;
  } cases[] = {
      {Nest("(", 1000, "1", ")"), "1", true},
      {Nest("(", 1001, "1", ")"), "", false},
      {Nest("!", 1000, "true", ""), "true", true},
      {Nest("!", 1001, "true", ""), "", false},
      {Nest("[", 1000, "1", "]"), Nest("[", 1000, "1", "]"), true},
      {Nest("[", 1001, "1", "]"), "", false},
      {Nest("", 1000, "Payload", "?.a"), "<nil>", true},
      {Nest("", 1001, "Payload", "?.a"), "", false},
      {Nest("", 999, "1", " + 1"), "1000", true},
      {Nest("", 1000, "1", " + 1"), "1001", true},
      {Nest("", 1001, "1", " + 1"), "", false},
      {Nest("true ? 1 : ", 1000, "2", ""), "1", true},
      {Nest("true ? 1 : ", 1001, "2", ""), "", false},
  };
  for (const auto& c : cases) {
    base::Result<std::shared_ptr<const Expression>> expr =
        CompileExpression(c.input);
    EXPECT_EQ(expr.ok(), c.ok)
        << c.input.substr(0, 40) << ": " << expr.error().message();
    if (!expr.ok() || !c.ok) continue;
    base::Result<DynamicValue> v = Evaluate(**expr, Env());
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(FormatResult(*v), c.want) << c.input.substr(0, 40);
  }
}

TEST_F(ExprTest, EvaluationLeavesTheMapsAlone) {
  const ValueMap headers = headers_;
  const ValueMap query = query_;
  const ValueMap payload = payload_;
  for (const char* text :
       {"Payload.commits + [1]", "Payload.obj", "fromJSON(toJSON(Payload))",
        "{'a': Payload.commits}", "Payload.commits[0].author ?? 1",
        "split(Headers['X-Github-Event'], 'u')"}) {
    base::Result<DynamicValue> v = Run(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
  }
  EXPECT_EQ(headers_, headers);
  EXPECT_EQ(query_, query);
  EXPECT_EQ(payload_, payload);
}

TEST_F(ExprTest, OneExpressionManyThreads) {
  base::Result<std::shared_ptr<const Expression>> expr = CompileExpression(
      "Payload.commits[0].author.name in ['alice'] && "
      "Query.token matches '^[a-f0-9]{32}$' && len(split(Payload.ref, '/')) == "
      "3");
  ASSERT_TRUE(expr.ok()) << expr.error().message();
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        base::Result<DynamicValue> v = Evaluate(**expr, Env());
        if (!v.ok() || *v != DynamicValue::Bool(true)) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(ExprFormatResultTest, EveryKind) {
  ValueMap inner = ValueMap::MakeSet();
  inner.Insert("c", DynamicValue::Bool(true));
  ValueMap outer = ValueMap::MakeSet();
  outer.Insert("b", DynamicValue::Number("1.50"));
  outer.Insert("a", DynamicValue::Map(std::move(inner)));
  struct {
    DynamicValue input;
    std::string want;
  } cases[] = {
      {DynamicValue::Bool(true), "true"},
      {DynamicValue::Bool(false), "false"},
      {DynamicValue::Null(), "<nil>"},
      {DynamicValue::Number("42"), "42"},
      {DynamicValue::Number("-0"), "0"},
      {DynamicValue::Number("1.50"), "1.5"},
      {DynamicValue::Number("2e3"), "2000"},
      {DynamicValue::Number("1E+3"), "1000"},
      {DynamicValue::Number("-2.5e-3"), "-0.0025"},
      {DynamicValue::Number("0.000001"), "1e-06"},
      {DynamicValue::Number("1e21"), "1e+21"},
      {DynamicValue::Number("9223372036854775807"), "9223372036854775807"},
      {DynamicValue::Number("9223372036854775808"), "9223372036854776000"},
      {DynamicValue::Number("123456789012345678901234567890"),
       "1.2345678901234568e+29"},
      {DynamicValue::Number("1e400"), "+Inf"},
      {DynamicValue::Number("+Inf"), "+Inf"},
      {DynamicValue::String("x y"), "x y"},
      {DynamicValue::String(""), ""},
      {DynamicValue::List({DynamicValue::Number("1"), DynamicValue::String("a"),
                           DynamicValue::Null()}),
       "[1,\"a\",null]"},
      {DynamicValue::List({}), "[]"},
      {DynamicValue::Map(std::move(outer)), "{\"a\":{\"c\":true},\"b\":1.50}"},
      {DynamicValue::Map(ValueMap::MakeSet()), "{}"},
      {DynamicValue::Map(ValueMap()), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatResult(c.input), c.want) << c.want;
  }
}

}  // namespace
}  // namespace kestrum::lang
