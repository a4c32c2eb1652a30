// Tests of the expression check: results, errors and its standard output.
#include "hook/expression_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/stdout_capture.h"
#include "request/json.h"

namespace kestrum::hook {
namespace {

using request::DynamicValue;
using request::ValueMap;

using base::StdoutCapture;

request::Request MakeRequest(bool with_payload) {
  request::Request r;
  r.Headers = ValueMap::MakeSet();
  r.Headers.Insert("X-Github-Event", DynamicValue::String("push"));
  r.Query = ValueMap::MakeSet();
  r.Query.Insert("n", DynamicValue::String("7"));
  if (with_payload) {
    auto payload =
        request::DecodeJSONObject(R"({"ref": "refs/heads/main", "n": 2})");
    if (payload.ok()) r.Payload = std::move(*payload);
  }
  return r;
}

std::string Report(const std::string& expression, const std::string& output,
                   const std::string& holds) {
  return "Expression " + expression + "\n\nOutput:\n" + output +
         "\n\nError:\n<nil>\n+V:\n" + holds;
}

TEST(CheckExpressionTest, ResultsAndOutput) {
  struct {
    std::string expression;
    bool with_payload;
    bool want;
    std::string want_output;  // the printed result
  } cases[] = {
      {R"(Headers["X-Github-Event"] == "push")", true, true, "true"},
      {R"(Headers["X-Github-Event"] == "pull")", true, false, "false"},
      {R"(Payload.ref == "refs/heads/main" && Query.n == "7")", true, true,
       "true"},
      // Not a boolean: printed, and the rule does not hold.
      {"1", true, false, "1"},
      {"Payload.n + 1", true, false, "3"},
      {R"(Headers["X-Github-Event"])", true, false, "push"},
      {"Payload.nothing", true, false, "<nil>"},
      // A request without a body has an empty payload.
      {"len(Payload) == 0", false, true, "true"},
      {"Payload.ref == nil", false, true, "true"},
      // The text is printed as given, percent signs included.
      {R"("100%" == "100%")", true, true, "true"},
  };
  for (const auto& c : cases) {
    request::Request r = MakeRequest(c.with_payload);
    StdoutCapture capture;
    auto [holds, err] = CheckExpression(r, c.expression);
    const std::string out = capture.Finish();
    EXPECT_EQ(holds, c.want) << c.expression;
    EXPECT_TRUE(err.ok()) << c.expression << ": " << err.message();
    EXPECT_EQ(out, Report(c.expression, c.want_output,
                          c.want ? "true" : "false"))
        << c.expression;
  }
}

TEST(CheckExpressionTest, ErrorsPrintNothing) {
  const std::string expressions[] = {
      "Body == \"\"",            // not one of the three names
      "Headers[",                // syntax
      "Payload.ref.x.y",         // member of a text at run time
      "Payload.missing.x",       // member of null at run time
      "",
  };
  for (const std::string& expression : expressions) {
    request::Request r = MakeRequest(true);
    StdoutCapture capture;
    auto [holds, err] = CheckExpression(r, expression);
    const std::string out = capture.Finish();
    EXPECT_FALSE(holds) << expression;
    EXPECT_FALSE(err.ok()) << expression;
    EXPECT_FALSE(base::IsSignatureError(err)) << expression;
    EXPECT_FALSE(base::IsParameterNodeError(err)) << expression;
    EXPECT_EQ(out, "") << expression;
  }
}

}  // namespace
}  // namespace kestrum::hook
