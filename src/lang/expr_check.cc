// Name resolution and kind checking of rule expressions before they run.
//
// Each node gets the set of kinds it can have at run time; an operator whose
// operands can have no acceptable combination of kinds is refused. Values
// read from the request can be anything, so only what literals and operator
// results pin down is ever refused.
#include "lang/expr_check.h"

#include <utility>

#include "base/format.h"
#include "base/result.h"
#include "lang/expr_functions.h"

namespace kestrum::lang::expr {
namespace {

// All six kinds, in a fixed order. The binary and index checks walk these to try every pair of
// concrete kinds that two kind sets allow.
constexpr Kind kKinds[] = {Kind::kNull,   Kind::kBool, Kind::kNumber,
                           Kind::kString, Kind::kList, Kind::kMap};
constexpr KindSet kNullBit = Bit(Kind::kNull);
constexpr KindSet kBoolBit = Bit(Kind::kBool);

// Declared ahead because the per-type helpers below recurse back into Visit.
base::Result<KindSet> Visit(Node& node);

// Visit recurses once per level of the tree; keeping the per-type work out
// of its frame keeps deep trees cheap in stack.
[[gnu::noinline]] base::Result<KindSet> VisitBinary(Node& node) {
  // Both operands are checked before the operator itself, so a fault inside the left operand is
  // reported before one in the right operand or in the operator.
  base::Result<KindSet> a = Visit(*node.children[0]);
  if (!a.ok()) return a;
  base::Result<KindSet> b = Visit(*node.children[1]);
  if (!b.ok()) return b;
  switch (node.op) {
    case Op::kAnd:
    case Op::kOr:
      // Each side only has to be able to be a bool, so a request value such as Payload.x (any
      // kind) passes. 1 && true fails at the position of &&.
      for (KindSet operand : {*a, *b}) {
        if (!(operand & kBoolBit)) {
          return ErrorAt(node.pos, OperandError(node.op, operand));
        }
      }
      return kBoolBit;
    case Op::kCoalesce:
      return static_cast<KindSet>((*a & ~kNullBit) | *b);
    default:
      break;
  }
  // Collects the result kind of every acceptable pair. For example, (true ? 'a' : null) < 1 has
  // left {null, string} and right {number}; no pair passes, so the result stays 0 and the check
  // fails.
  KindSet result = 0;
  for (Kind ka : kKinds) {
    if (!(*a & Bit(ka))) continue;
    for (Kind kb : kKinds) {
      if ((*b & Bit(kb)) && OperandsValid(node.op, ka, kb)) {
        result |= Bit(ResultKind(node.op, ka, kb));
      }
    }
  }
  if (result == 0) return ErrorAt(node.pos, OperandsError(node.op, *a, *b));
  const Node& rhs = *node.children[1];
  // A nonzero result already proves a literal right side is a string, since matches accepts only
  // string pairs. The pattern is compiled even under false &&, because the check does not follow
  // short-circuiting. A computed pattern is only compiled at run time.
  if (node.op == Op::kMatches && rhs.type == NodeType::kLiteral) {
    base::Result<std::shared_ptr<const re2::RE2>> re =
        CompilePattern(rhs.literal.str());
    // The error points at the pattern literal, not the operator: 'a' matches '(' reports (1:13).
    if (!re.ok()) return ErrorAt(rhs.pos, re.error().message());
    node.pattern = std::move(*re);
  }
  return result;
}

[[gnu::noinline]] base::Result<KindSet> VisitIndex(Node& node) {
  base::Result<KindSet> base = Visit(*node.children[0]);
  if (!base.ok()) return base;
  base::Result<KindSet> index = Visit(*node.children[1]);
  if (!index.ok()) return index;
  KindSet result = 0;
  for (Kind kb : kKinds) {
    if (!(*base & Bit(kb))) continue;
    for (Kind ki : kKinds) {
      if ((*index & Bit(ki)) && IndexValid(kb, ki, node.safe)) {
        result |= IndexResult(kb);
      }
    }
  }
  if (result == 0) return ErrorAt(node.pos, IndexError(*base, *index));
  return result;
}

// Checks in order: the name first, then the argument count, then each argument's kinds. Every
// failure is reported at the position of the function name.
[[gnu::noinline]] base::Result<KindSet> VisitCall(Node& node) {
  const Builtin* builtin = FindBuiltin(node.name);
  if (builtin == nullptr) {
    return ErrorAt(node.pos, "unknown function " + node.name);
  }
  if (node.children.size() != builtin->arity) {
    return ErrorAt(
        node.pos,
        base::Format("wrong number of arguments to %s: want %d, "
                     "got %d",
                     node.name, builtin->arity, node.children.size()));
  }
  for (size_t i = 0; i < node.children.size(); ++i) {
    base::Result<KindSet> arg = Visit(*node.children[i]);
    if (!arg.ok()) return arg;
    // An argument passes if any of its possible kinds is one the parameter allows. Request values
    // therefore always pass, and only a known wrong kind, such as len(1), fails.
    if (!(*arg & builtin->params[i])) {
      return ErrorAt(node.pos,
                     ArgumentError(node.name, i, builtin->params[i], *arg));
    }
  }
  // Stored only after every argument has passed.
  node.builtin = builtin;
  return builtin->result;
}

base::Result<KindSet> Visit(Node& node) {
  switch (node.type) {
    case NodeType::kLiteral:
      return Bit(node.literal.kind());
    case NodeType::kName:
      // The index follows the order of kVariables, which is the order of ExpressionEnv's fields.
      // Each variable is a map.
      for (size_t i = 0; i < std::size(kVariables); ++i) {
        if (node.name == kVariables[i]) {
          node.variable = static_cast<int>(i);
          return Bit(Kind::kMap);
        }
      }
      return ErrorAt(node.pos, "unknown name " + node.name);
    case NodeType::kList:
    case NodeType::kMap:
      // Elements are visited only to check them and resolve their names; their kinds do not change
      // the result.
      for (const NodePtr& child : node.children) {
        base::Result<KindSet> k = Visit(*child);
        if (!k.ok()) return k;
      }
      return Bit(node.type == NodeType::kList ? Kind::kList : Kind::kMap);
    case NodeType::kMember: {
      base::Result<KindSet> base = Visit(*node.children[0]);
      if (!base.ok()) return base;
      // A member read needs a base that may be a map, or, with ?., one that may be null.
      KindSet allowed = Bit(Kind::kMap) | (node.safe ? kNullBit : 0);
      if (!(*base & allowed)) {
        return ErrorAt(node.pos, MemberError(node.name, *base));
      }
      // A map member may be missing or any kind, so any kind is possible. Null stays possible when
      // the base could be null. For example, null?.x gives {null}, and Payload.a?.b gives any
      // kind.
      return static_cast<KindSet>((*base & Bit(Kind::kMap) ? kAnyKind : 0) |
                                  (*base & kNullBit));
    }
    case NodeType::kIndex:
      return VisitIndex(node);
    case NodeType::kCall:
      return VisitCall(node);
    case NodeType::kUnary: {
      base::Result<KindSet> operand = Visit(*node.children[0]);
      if (!operand.ok()) return operand;
      // ! needs a possible bool and - a possible number. The result is exactly that kind.
      KindSet want = node.op == Op::kNot ? kBoolBit : Bit(Kind::kNumber);
      if (!(*operand & want)) {
        return ErrorAt(node.pos, OperandError(node.op, *operand));
      }
      return want;
    }
    case NodeType::kBinary:
      return VisitBinary(node);
    case NodeType::kConditional: {
      base::Result<KindSet> cond = Visit(*node.children[0]);
      if (!cond.ok()) return cond;
      if (!(*cond & kBoolBit)) {
        return ErrorAt(node.pos, ConditionError(*cond));
      }
      base::Result<KindSet> then = Visit(*node.children[1]);
      if (!then.ok()) return then;
      base::Result<KindSet> otherwise = Visit(*node.children[2]);
      if (!otherwise.ok()) return otherwise;
      // The condition must be able to be a bool. The result is the union of both branches: true ?
      // 1 : 'a' gives {number, string}.
      return static_cast<KindSet>(*then | *otherwise);
    }
  }
  // Reached only for a node type outside the enum.
  return kAnyKind;
}

}  // namespace

base::Error Check(Node& root) {
  // Only the error is kept. Any kind set is acceptable at the top level.
  base::Result<KindSet> kinds = Visit(root);
  return kinds.error();
}

}  // namespace kestrum::lang::expr
