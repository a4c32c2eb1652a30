// The expression language: precedence, the reference examples, compile and run-time errors, nesting limits, threads and printed results.
#include "lang/expr_test_fixture.h"

namespace kestrum::lang {
namespace {

TEST_F(ExprTest, PrecedenceAndAssociativity) {
  // The last case shows that newlines, tabs and carriage returns all count as white space.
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
  // Once pull_request is a map holding merged: true, the same expression reads through ?. and
  // gives true. The maps are read at evaluation time, not at compile time.
  payload_.Insert("pull_request", *request::DecodeJSON(R"({"merged": true})"));
  EXPECT_EQ(Show("Payload.pull_request?.merged ?? false"), "true");
}

// Positions are one-based line:column of the token that names the node. A binary operator fault
// points at the operator ('a' < 1 reports 1:5), a call fault at the function name (1 + join
// reports 1:5), and a pattern fault at the pattern literal. An error at the end of the text points
// one past the last character: 1 + reports 1:4. A bare len is a name, not a call, so it is an
// unknown name.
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

// These operands come from the request, whose kinds are unknown at compile time, so the same
// faults the checker reports for literals appear only when the expression runs. The division case
// implies the fixture's count is 3, so the divisor becomes 0 at run time.
TEST_F(ExprTest, RunTimeErrors) {
  // A number value may hold any text. It only fails when arithmetic has to read it, and that
  // failure is reported at the position of +.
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
  // Nest("(", 2, "1", ")") gives "((1))".
  std::string s;
  for (size_t i = 0; i < n; ++i) s += prefix;
  s += middle;
  for (size_t i = 0; i < n; ++i) s += suffix;
  return s;
}

TEST_F(ExprTest, DeepNestingIsRefused) {
  // Every form that adds a level of nesting is built 100000 deep. Each must be refused with the
  // nesting message. The last case is a chain of 2000 subtractions, so plain operator chains count
  // as levels too.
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
    // Only the first 40 characters are printed, so a failure does not dump the whole text.
    ASSERT_FALSE(expr.ok()) << text.substr(0, 40);
    EXPECT_NE(expr.error().message().find(
                  "expression nested more than 1000 levels deep ("),
              std::string::npos)
        << text.substr(0, 40) << ": " << expr.error().message();
  }
}

TEST_F(ExprTest, NestingUpToTheLimitRuns) {
  // Checks the boundary of kMaxExpressionNesting. 1000 levels compiles and evaluates, and 1001 is
  // refused. Each " + 1" is one level: 1 plus 1000 ones gives 1001 and still compiles, while 1001
  // of them does not. The ?.a chain ends in null and prints <nil>.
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
    // Evaluation is only tried when a compile was both expected and achieved.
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
  // Four threads share a single compiled expression, and each evaluates it 200 times.
  base::Result<std::shared_ptr<const Expression>> expr = CompileExpression(
      "Payload.commits[0].author.name in ['alice'] && "
      "Query.token matches '^[a-f0-9]{32}$' && len(split(Payload.ref, '/')) == "
      "3");
  ASSERT_TRUE(expr.ok()) << expr.error().message();
  std::vector<std::thread> threads;
  // Each thread counts failures only in its own slot, wrong[t], with t captured by value, so the
  // threads never write the same element.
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
  // A map made by MakeSet prints as {}, while a default-constructed ValueMap prints as null (the
  // last case).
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
    // The expected text labels any failing case.
    EXPECT_EQ(FormatResult(c.input), c.want) << c.want;
  }
}

}  // namespace
}  // namespace kestrum::lang
