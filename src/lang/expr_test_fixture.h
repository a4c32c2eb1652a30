// The fixture of the expression tests: request maps to evaluate against and
// helpers that compile and run one expression.
#ifndef KESTRUM_LANG_EXPR_TEST_FIXTURE_H_
#define KESTRUM_LANG_EXPR_TEST_FIXTURE_H_

#include "lang/expr.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "request/json.h"

namespace kestrum::lang {

using request::DynamicValue;
using request::ValueMap;

inline constexpr char kPayload[] = R"({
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
    if (v->kind() == DynamicValue::Kind::kString) return "'" + std::string(v->text()) + "'";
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

}  // namespace kestrum::lang

#endif  // KESTRUM_LANG_EXPR_TEST_FIXTURE_H_
