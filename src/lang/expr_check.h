// The compile-time checks of rule expressions.
#ifndef KESTRUM_LANG_EXPR_CHECK_H_
#define KESTRUM_LANG_EXPR_CHECK_H_

#include "base/error.h"
#include "lang/expr_ast.h"

namespace kestrum::lang::expr {

// Completes a parsed tree for evaluation and refuses what can never run:
// resolves names to the three maps ("unknown name X") and calls to
// built-ins ("unknown function f", wrong number of arguments), compiles
// literal `matches` patterns, and follows the kinds each node can have to
// refuse operands that no run could make acceptable, with the message the
// run would give. Errors end in "(line:column)". Recurses as deep as the
// tree is high.
base::Error Check(Node& root);

}  // namespace kestrum::lang::expr

#endif  // KESTRUM_LANG_EXPR_CHECK_H_
