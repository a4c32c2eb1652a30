// The parser of rule expressions: text to syntax tree.
#ifndef KESTRUM_LANG_EXPR_PARSER_H_
#define KESTRUM_LANG_EXPR_PARSER_H_

#include <string_view>

#include "base/result.h"
#include "lang/expr_ast.h"

namespace kestrum::lang::expr {

// Parses `source` as one expression. Names are not resolved here (see
// Check). Fails on a syntax error, and on nesting deeper than
// kMaxExpressionNesting levels below the top, whether through brackets or
// through chains of operators, members or indexes: the parser's own
// recursion and the height of every tree it returns stay within that bound.
base::Result<NodePtr> Parse(std::string_view source);

}  // namespace kestrum::lang::expr

#endif  // KESTRUM_LANG_EXPR_PARSER_H_
