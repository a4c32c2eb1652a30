// The syntax tree of rule expressions and the typing rules of its operators,
// shared by the checker and the evaluator.
#ifndef KESTRUM_LANG_EXPR_AST_H_
#define KESTRUM_LANG_EXPR_AST_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lang/expr_lexer.h"
#include "lang/expr_value.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace kestrum::lang::expr {

struct Builtin;

enum class Op {
  // Unary.
  kNot,
  kNeg,
  // Binary, lowest precedence first.
  kCoalesce,
  kOr,
  kAnd,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kIn,
  kNotIn,
  kContains,
  kStartsWith,
  kEndsWith,
  kMatches,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
};

// The operator as written: "!", "??", "not in", "matches", ...
std::string_view OpText(Op op);

// Binary operators other than &&, || and ??, whose right side is evaluated
// always: whether they accept operands of kinds a and b, the kind of the
// result when they do, and the message when operands of the kinds in `a`
// and `b` are refused ("cannot compare string and number").
bool OperandsValid(Op op, Kind a, Kind b);
Kind ResultKind(Op op, Kind a, Kind b);
std::string OperandsError(Op op, KindSet a, KindSet b);

// Indexing: whether base[index] is allowed (null only with ?.[), the kinds
// it can give, and the message when it is not.
bool IndexValid(Kind base, Kind index, bool safe);
KindSet IndexResult(Kind base);
std::string IndexError(KindSet base, KindSet index);

// The messages of the other operand faults: a member of something that is
// not a map, an operand of !, -, && or || of the wrong kind, a condition
// that is not a bool, and a built-in's argument of the wrong kind.
std::string MemberError(std::string_view member, KindSet base);
std::string OperandError(Op op, KindSet operand);
std::string ConditionError(KindSet cond);
std::string ArgumentError(std::string_view function, size_t index,
                          KindSet allowed, KindSet got);

// Compiles a `matches` pattern; fails with "invalid pattern ...".
base::Result<std::shared_ptr<const re2::RE2>> CompilePattern(
    std::string_view pattern);

enum class NodeType {
  kLiteral,      // literal
  kName,         // name
  kList,         // [children...]
  kMap,          // {keys[i]: children[i]...}
  kMember,       // children[0].name, or ?. when safe
  kIndex,        // children[0][children[1]], or ?.[ when safe
  kCall,         // name(children...)
  kUnary,        // op children[0]
  kBinary,       // children[0] op children[1]
  kConditional,  // children[0] ? children[1] : children[2]
};

// One node of the tree. Built by the parser, completed by the checker, then
// read-only.
struct Node {
  NodeType type = NodeType::kLiteral;
  // The token that names the node: the operator, the name, the literal, the
  // opening bracket.
  Pos pos;
  // 1 for a leaf, else one more than the highest child.
  int height = 1;

  Value literal;      // kLiteral
  std::string name;   // kName, kMember, kCall
  Op op = Op::kNot;   // kUnary, kBinary
  bool safe = false;  // kMember, kIndex: the ?. and ?.[ forms
  std::vector<std::unique_ptr<Node>> children;
  std::vector<std::string> keys;  // kMap

  // Set by the checker.
  int variable = -1;                        // kName: index in kVariables
  const Builtin* builtin = nullptr;         // kCall
  std::shared_ptr<const re2::RE2> pattern;  // kBinary matches, literal pattern
};

using NodePtr = std::unique_ptr<Node>;

// The names an expression can read, in the order of ExpressionEnv.
inline constexpr std::string_view kVariables[] = {"Headers", "Query",
                                                  "Payload"};

}  // namespace kestrum::lang::expr

#endif  // KESTRUM_LANG_EXPR_AST_H_
