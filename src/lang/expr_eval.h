// The tree-walking evaluator of rule expressions.
#ifndef KESTRUM_LANG_EXPR_EVAL_H_
#define KESTRUM_LANG_EXPR_EVAL_H_

#include "base/result.h"
#include "lang/expr.h"
#include "lang/expr_ast.h"
#include "lang/expr_value.h"

namespace kestrum::lang::expr {

// Evaluates a checked tree against `env`. Values read from `env` are
// referred to, not copied, so `env` must outlive the result. Run-time faults
// fail with a message ending in "(line:column)". Recurses as deep as the
// tree is high; nothing in `root` or `env` is changed.
base::Result<Value> Eval(const Node& root, const ExpressionEnv& env);

}  // namespace kestrum::lang::expr

#endif  // KESTRUM_LANG_EXPR_EVAL_H_
