// Rule expressions: compiling an expression over the Headers, Query and
// Payload maps of a request, running it, and printing its result.
#ifndef KESTRUM_LANG_EXPR_H_
#define KESTRUM_LANG_EXPR_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "request/value.h"

namespace kestrum::lang {

// The deepest nesting an expression may have below its top level: brackets,
// calls, conditionals, unary operators, member and index chains and operator
// chains all count. Deeper expressions are refused when compiled.
inline constexpr int kMaxExpressionNesting = 1000;

// A compiled expression. Immutable; one instance may be evaluated from
// several threads at once.
class Expression;

// Compiles `text` for an environment of the three maps Headers, Query and
// Payload. Fails with a message ending in "(line:column)" on a syntax error,
// a name other than the three maps, an unknown function or a wrong number of
// arguments, operands whose kinds can never suit their operator, a literal
// `matches` pattern that is not valid RE2, or nesting deeper than
// kMaxExpressionNesting.
base::Result<std::shared_ptr<const Expression>> CompileExpression(
    std::string_view text);

// The maps an expression reads. They must outlive the evaluation; nothing
// changes them.
struct ExpressionEnv {
  const request::ValueMap& Headers;
  const request::ValueMap& Query;
  const request::ValueMap& Payload;
};

// Runs `expr` against `env`. Run-time faults (operand kinds, member access
// on null, an index out of range, integer division by zero, a computed
// pattern that is not valid RE2, a function argument it cannot use) fail
// with a message ending in "(line:column)".
//
// Numbers: an operation on two integers gives an integer (division truncates
// toward zero); when the exact result does not fit 64 bits, or either
// operand is not an integer, it is computed in double precision. Result
// numbers come back as DynamicValue numbers holding their printed text
// (integers in decimal, others in the shortest form that reads back;
// infinities and NaN as +Inf, -Inf and NaN). lower, upper and trim act on
// ASCII letters and ASCII white space only.
base::Result<request::DynamicValue> Evaluate(const Expression& expr,
                                             const ExpressionEnv& env);

// The printed form of a result: true/false; a number whose text is an
// integer that fits 64 bits in decimal, any other number in the shortest
// form that reads back (1.50 prints 1.5, 2e3 prints 2000); a string
// unchanged; null as "<nil>"; lists and maps as compact JSON with sorted keys.
std::string FormatResult(const request::DynamicValue& value);

}  // namespace kestrum::lang

#endif  // KESTRUM_LANG_EXPR_H_
