// Compiling, running and printing rule expressions.
#include "lang/expr.h"

#include <optional>
#include <utility>

#include "lang/expr_ast.h"
#include "lang/expr_check.h"
#include "lang/expr_eval.h"
#include "lang/expr_parser.h"
#include "lang/expr_value.h"
#include "request/json.h"

namespace kestrum::lang {

// Holds the root of a tree that has already passed Check, so the variable, builtin and pattern
// fields that evaluation reads are filled in. The node is held as const, so nothing changes it
// after compiling.
class Expression {
 public:
  explicit Expression(expr::NodePtr root) : root_(std::move(root)) {}
  const expr::Node& root() const { return *root_; }

 private:
  std::unique_ptr<const expr::Node> root_;
};

base::Result<std::shared_ptr<const Expression>> CompileExpression(
    std::string_view text) {
  base::Result<expr::NodePtr> root = expr::Parse(text);
  if (!root.ok()) return root.error();
  // Check writes into the nodes (resolved names, built-ins, compiled patterns), so it has to run
  // before the tree is wrapped as const below. A parse error has already returned above, so Check
  // never sees a partial tree.
  if (base::Error err = expr::Check(**root); !err.ok()) return err;
  return std::make_shared<const Expression>(std::move(*root));
}

base::Result<request::DynamicValue> Evaluate(const Expression& expr,
                                             const ExpressionEnv& env) {
  // An Eval error passes through unchanged. On success the expr::Value is converted to the
  // request-side DynamicValue.
  base::Result<expr::Value> v = expr::Eval(expr.root(), env);
  if (!v.ok()) return v.error();
  return v->ToDynamic();
}

std::string FormatResult(const request::DynamicValue& value) {
  using Kind = request::DynamicValue::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return value.boolean() ? "true" : "false";
    case Kind::kNumber: {
      // Re-reading the text normalizes it: "1.50" prints "1.5" and "-0" prints "0", while an
      // integer that fits 64 bits keeps all its digits.
      std::optional<expr::Num> n = expr::ParseNumber(value.text());
      // Texts that are no number (+Inf, NaN) are already in printed form.
      return n ? expr::FormatNum(*n) : std::string(value.text());
    }
    case Kind::kString:
      return std::string(value.text());
    case Kind::kList:
    case Kind::kMap:
      return request::RenderJSON(value);
  }
  // Reached only for a kind outside the enum, which prints as an empty string.
  return "";
}

}  // namespace kestrum::lang
