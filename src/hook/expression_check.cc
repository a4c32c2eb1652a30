// The expression match: compile, evaluate, print the result, decide.
#include "hook/expression_check.h"

#include <memory>
#include <string>

#include "base/log.h"
#include "lang/expr.h"
#include "request/value.h"

namespace kestrum::hook {

std::pair<bool, base::Error> CheckExpression(const request::Request& request,
                                             std::string_view expression) {
  auto compiled = lang::CompileExpression(expression);
  if (!compiled.ok()) return {false, compiled.error()};
  const lang::ExpressionEnv env{request.Headers, request.Query,
                                request.Payload};
  auto result = lang::Evaluate(**compiled, env);
  if (!result.ok()) return {false, result.error()};

  const bool holds =
      result->kind() == request::DynamicValue::Kind::kBool && result->boolean();
  // The report goes to standard output whatever the log settings; the run
  // error it shows is always none by now. It ends without a line end, so the
  // process's next output continues the last line.
  std::string report = "Expression ";
  report.append(expression);
  report.append("\n\nOutput:\n");
  report.append(lang::FormatResult(*result));
  report.append("\n\nError:\n<nil>\n+V:\n");
  report.append(holds ? "true" : "false");
  base::Sink::Stdout()->Write(report);
  return {holds, {}};
}

}  // namespace kestrum::hook
