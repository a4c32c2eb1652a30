// Evaluation of checked rule-expression trees.
#include "lang/expr_eval.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "lang/expr_functions.h"

namespace kestrum::lang::expr {
namespace {

// Every integer `/` and `%` by zero fails here at the operator's position; a double zero divisor
// never does, and gives an infinity or NaN in the floating-point branch instead.
base::Error IntegerDivisionByZero(Pos pos) {
  return ErrorAt(pos, "integer division by zero");
}

// Integer operations stay integers while the exact result fits 64 bits;
// otherwise, and whenever a double takes part, the double result is given.
base::Result<Value> Arithmetic(Op op, const Num& a, const Num& b, Pos pos) {
  // Only integer pairs take this branch; on overflow the switch breaks out and the operation is
  // redone in doubles, so 9223372036854775807 + 1 gives the float 9223372036854775808.0 rather
  // than wrapping.
  if (a.is_int && b.is_int) {
    int64_t r = 0;
    switch (op) {
      case Op::kAdd:
        if (!__builtin_add_overflow(a.i, b.i, &r)) return Value::Int(r);
        break;
      case Op::kSub:
        if (!__builtin_sub_overflow(a.i, b.i, &r)) return Value::Int(r);
        break;
      case Op::kMul:
        if (!__builtin_mul_overflow(a.i, b.i, &r)) return Value::Int(r);
        break;
      case Op::kDiv:
        if (b.i == 0) return IntegerDivisionByZero(pos);
        // The one quotient that does not fit: the minimum over -1.
        if (a.i == std::numeric_limits<int64_t>::min() && b.i == -1) break;
        // C++ division truncates toward zero, so -7 / 2 is -3.
        return Value::Int(a.i / b.i);
      case Op::kMod:
        if (b.i == 0) return IntegerDivisionByZero(pos);
        // x % -1 is 0 for every x; computing min % -1 would trap.
        if (b.i == -1) return Value::Int(0);
        // The remainder takes the dividend's sign: -7 % 2 is -1.
        return Value::Int(a.i % b.i);
      default:
        break;
    }
  }
  // Reached when a double takes part, or when an integer result overflowed; min / -1 lands here
  // and gives 9223372036854775808.0.
  double x = a.AsDouble();
  double y = b.AsDouble();
  switch (op) {
    case Op::kAdd:
      return Value::Float(x + y);
    case Op::kSub:
      return Value::Float(x - y);
    case Op::kMul:
      return Value::Float(x * y);
    case Op::kDiv:
      // 1.0 / 0 is positive infinity and 0.0 / 0 is NaN, not errors.
      return Value::Float(x / y);
    case Op::kMod:
      // fmod keeps the dividend's sign, so -7.5 % 2 is -1.5.
      return Value::Float(std::fmod(x, y));
    default:
      return ErrorAt(pos, base::Format("%s is not arithmetic", OpText(op)));
  }
}

// The element position `index` stands for in a sequence of `size`
// elements, negative positions counting from the end.
base::Result<size_t> Position(const Value& index, size_t size,
                              std::string_view what, Pos pos) {
  base::Result<Num> n = index.number();
  if (!n.ok()) return ErrorAt(pos, n.error().message());
  int64_t i = n->i;
  if (!n->is_int) {
    double d = n->d;
    // The bounds are the int64 range, so the cast below cannot overflow; NaN fails both
    // comparisons and infinities fall outside, while 2.0 passes and 2.5 fails the trunc test.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) ||
        std::trunc(d) != d) {
      return ErrorAt(pos,
                     base::Format("index %s is not an integer", FormatNum(*n)));
    }
    i = static_cast<int64_t>(d);
  }
  int64_t k = i;
  // With size 3, -1 becomes 2 and -3 becomes 0; -4 stays negative and 3 is not below the size, so
  // both fail.
  if (k < 0) k += static_cast<int64_t>(size);
  if (k < 0 || static_cast<uint64_t>(k) >= size) {
    // The message shows the index as written, not the adjusted one.
    return ErrorAt(
        pos, base::Format("index %d out of range for %s of length %d", i, what,
                          size));
  }
  return static_cast<size_t>(k);
}

// Walks a checked Node tree recursively and stops at the first error; its only state is pointers
// to the environment's three maps.
class Evaluator {
 public:
  // maps_ is indexed by node.variable, so this order (headers, query, payload) fixes what each
  // variable number names.
  explicit Evaluator(const ExpressionEnv& env)
      : maps_{&env.Headers, &env.Query, &env.Payload} {}

  base::Result<Value> Eval(const Node& node) {
    switch (node.type) {
      case NodeType::kLiteral:
        return node.literal;
      case NodeType::kName:
        return Value::BorrowMap(nullptr, *maps_[node.variable]);
      case NodeType::kList:
        return EvalList(node);
      case NodeType::kMap:
        return EvalMap(node);
      case NodeType::kMember:
        return EvalMember(node);
      case NodeType::kIndex:
        return EvalIndex(node);
      case NodeType::kCall:
        return EvalCall(node);
      case NodeType::kUnary:
        return EvalUnary(node);
      case NodeType::kBinary:
        return EvalBinary(node);
      case NodeType::kConditional:
        return EvalConditional(node);
    }
    // Reached only for a type value outside the listed enumerators, since every case returns.
    return ErrorAt(node.pos, "unknown node");
  }

 private:
  // Eval recurses once per level of the tree; the per-type work stays out
  // of its frame so that deep trees are cheap in stack.
  [[gnu::noinline]] base::Result<Value> EvalList(const Node& node) {
    // Elements run left to right; the first failing element's error is returned and the partial
    // list dropped.
    ValueList items;
    items.reserve(node.children.size());
    for (const NodePtr& child : node.children) {
      base::Result<Value> v = Eval(*child);
      if (!v.ok()) return v;
      items.push_back(std::move(*v));
    }
    return Value::List(std::move(items));
  }

  [[gnu::noinline]] base::Result<Value> EvalMap(const Node& node) {
    ValueDict entries;
    for (size_t i = 0; i < node.children.size(); ++i) {
      base::Result<Value> v = Eval(*node.children[i]);
      if (!v.ok()) return v;
      // A key written twice keeps its last value.
      entries.insert_or_assign(node.keys[i], std::move(*v));
    }
    return Value::Dict(std::move(entries));
  }

  [[gnu::noinline]] base::Result<Value> EvalMember(const Node& node) {
    base::Result<Value> base = Eval(*node.children[0]);
    if (!base.ok()) return base;
    Kind kind = base->kind();
    // A safe access (?.) on null gives null; an unsafe one on null falls to the kind error below.
    if (kind == Kind::kNull && node.safe) return Value();
    if (kind != Kind::kMap) {
      return ErrorAt(node.pos, MemberError(node.name, Bit(kind)));
    }
    std::optional<Value> member = base->Find(node.name);
    // A missing member is null, not an error.
    return member ? std::move(*member) : Value();
  }

  [[gnu::noinline]] base::Result<Value> EvalIndex(const Node& node) {
    base::Result<Value> base = Eval(*node.children[0]);
    if (!base.ok()) return base;
    Kind kind = base->kind();
    // When a safe access meets null, the index expression is never evaluated, so its errors cannot
    // surface.
    if (kind == Kind::kNull && node.safe) return Value();
    base::Result<Value> index = Eval(*node.children[1]);
    if (!index.ok()) return index;
    if (!IndexValid(kind, index->kind(), node.safe)) {
      return ErrorAt(node.pos, IndexError(Bit(kind), Bit(index->kind())));
    }
    if (kind == Kind::kMap) {
      std::optional<Value> entry = base->Find(index->str());
      return entry ? std::move(*entry) : Value();
    }
    if (kind == Kind::kList) {
      // Lists are counted in elements; the string branch below counts code points, so "héllo"[1]
      // is "é", not a byte of it.
      base::Result<size_t> i = Position(*index, base->size(), "list", node.pos);
      if (!i.ok()) return i.error();
      return base->At(*i);
    }
    // A string: the code point at that position.
    std::string_view s = base->str();
    base::Result<size_t> i =
        Position(*index, base::RuneCount(s), "string", node.pos);
    if (!i.ok()) return i.error();
    // Decodes code points from the start until the k-th, which Position has already checked is
    // below the rune count.
    for (size_t k = 0;; ++k) {
      base::DecodedRune r = base::DecodeRune(s);
      if (k == *i) {
        return Value::String(
            std::string(s.substr(0, static_cast<size_t>(r.width))));
      }
      s.remove_prefix(static_cast<size_t>(r.width));
    }
  }

  [[gnu::noinline]] base::Result<Value> EvalCall(const Node& node) {
    const Builtin& builtin = *node.builtin;
    std::vector<Value> args;
    args.reserve(node.children.size());
    for (size_t i = 0; i < node.children.size(); ++i) {
      base::Result<Value> v = Eval(*node.children[i]);
      if (!v.ok()) return v;
      KindSet got = Bit(v->kind());
      // Each argument is checked as soon as it is evaluated, so a mismatch in argument 0 stops
      // before argument 1 runs and the body only sees allowed kinds.
      if (!(got & builtin.params[i])) {
        return ErrorAt(node.pos,
                       ArgumentError(builtin.name, i, builtin.params[i], got));
      }
      args.push_back(std::move(*v));
    }
    base::Result<Value> result = builtin.call(args);
    if (!result.ok()) {
      // Bodies fail without a position, so the message gets the function name in front and this
      // call's (line:column) after.
      return ErrorAt(node.pos, base::Format("%s: %s", builtin.name,
                                            result.error().message()));
    }
    return result;
  }

  [[gnu::noinline]] base::Result<Value> EvalUnary(const Node& node) {
    base::Result<Value> v = Eval(*node.children[0]);
    if (!v.ok()) return v;
    Kind kind = v->kind();
    if (node.op == Op::kNot) {
      if (kind != Kind::kBool) {
        return ErrorAt(node.pos, OperandError(node.op, Bit(kind)));
      }
      return Value::Bool(!v->boolean());
    }
    if (kind != Kind::kNumber) {
      return ErrorAt(node.pos, OperandError(node.op, Bit(kind)));
    }
    base::Result<Num> n = v->number();
    if (!n.ok()) return ErrorAt(node.pos, n.error().message());
    if (!n->is_int) return Value::Float(-n->d);
    // Negating the int64 minimum does not fit, so it becomes the double 9223372036854775808.0,
    // matching Arithmetic's overflow rule.
    if (n->i == std::numeric_limits<int64_t>::min()) {
      return Value::Float(-static_cast<double>(n->i));
    }
    return Value::Int(-n->i);
  }

  [[gnu::noinline]] base::Result<Value> EvalBinary(const Node& node) {
    base::Result<Value> lhs = Eval(*node.children[0]);
    if (!lhs.ok()) return lhs;
    switch (node.op) {
      case Op::kAnd:
      case Op::kOr: {
        // There is no truthiness: numbers, strings and null are operand errors for && and ||.
        if (lhs->kind() != Kind::kBool) {
          return ErrorAt(node.pos, OperandError(node.op, Bit(lhs->kind())));
        }
        // The right side runs only when it decides the result.
        bool left = lhs->boolean();
        // false && x gives false and true || x gives true without evaluating x, so x's errors go
        // unreported; otherwise the result is the right side itself.
        if (node.op == Op::kAnd ? !left : left) return Value::Bool(left);
        base::Result<Value> rhs = Eval(*node.children[1]);
        if (!rhs.ok()) return rhs;
        if (rhs->kind() != Kind::kBool) {
          return ErrorAt(node.pos, OperandError(node.op, Bit(rhs->kind())));
        }
        return Value::Bool(rhs->boolean());
      }
      case Op::kCoalesce:
        // The right side runs only on a null left and is returned as is, of any kind; a left-side
        // error was already returned above.
        if (!lhs->is_null()) return lhs;
        return Eval(*node.children[1]);
      default:
        break;
    }
    // Other operators evaluate both sides before any kind check, so a left error wins over a right
    // one.
    base::Result<Value> rhs = Eval(*node.children[1]);
    if (!rhs.ok()) return rhs;
    Kind ka = lhs->kind();
    Kind kb = rhs->kind();
    if (!OperandsValid(node.op, ka, kb)) {
      return ErrorAt(node.pos, OperandsError(node.op, Bit(ka), Bit(kb)));
    }
    return Apply(node, *lhs, *rhs);
  }

  // A binary operator whose operands have kinds it accepts.
  [[gnu::noinline]] base::Result<Value> Apply(const Node& node, const Value& a,
                                              const Value& b) {
    switch (node.op) {
      case Op::kEq:
        return Value::Bool(Equal(a, b));
      case Op::kNe:
        return Value::Bool(!Equal(a, b));
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe:
        return Compare(node, a, b);
      case Op::kIn:
      case Op::kNotIn: {
        bool found = false;
        if (b.kind() == Kind::kMap) {
          // For a map, `in` tests key presence, so "a" in {"a": null} is true.
          found = b.Find(a.str()).has_value();
        } else {
          // Returning false stops the walk at the first equal element; an empty list leaves found
          // false.
          b.ForEachElement([&](const Value& v) {
            found = Equal(a, v);
            return !found;
          });
        }
        return Value::Bool(found == (node.op == Op::kIn));
      }
      case Op::kContains:
        return Value::Bool(a.str().find(b.str()) != std::string_view::npos);
      case Op::kStartsWith:
        return Value::Bool(a.str().starts_with(b.str()));
      case Op::kEndsWith:
        return Value::Bool(a.str().ends_with(b.str()));
      case Op::kMatches: {
        // A pattern stored on the node is reused; otherwise the right side is compiled on each
        // evaluation and a bad pattern fails here.
        std::shared_ptr<const re2::RE2> re = node.pattern;
        if (re == nullptr) {
          base::Result<std::shared_ptr<const re2::RE2>> compiled =
              CompilePattern(b.str());
          if (!compiled.ok()) {
            return ErrorAt(node.pos, compiled.error().message());
          }
          re = std::move(*compiled);
        }
        return Value::Bool(
            re2::RE2::PartialMatch(re2::StringPiece(a.str()), *re));
      }
      default:
        break;
    }
    if (node.op == Op::kAdd && a.kind() == Kind::kString) {
      std::string s(a.str());
      s += b.str();
      return Value::String(std::move(s));
    }
    if (node.op == Op::kAdd && a.kind() == Kind::kList) {
      ValueList items;
      // Both lists are copied into a new one: [1] + [2, 3] is [1, 2, 3], operands unchanged.
      items.reserve(a.size() + b.size());
      auto append = [&](const Value& v) {
        items.push_back(v);
        return true;
      };
      a.ForEachElement(append);
      b.ForEachElement(append);
      return Value::List(std::move(items));
    }
    base::Result<Num> x = a.number();
    if (!x.ok()) return ErrorAt(node.pos, x.error().message());
    base::Result<Num> y = b.number();
    if (!y.ok()) return ErrorAt(node.pos, y.error().message());
    return Arithmetic(node.op, *x, *y, node.pos);
  }

  [[gnu::noinline]] base::Result<Value> Compare(const Node& node,
                                                const Value& a,
                                                const Value& b) {
    std::partial_ordering order = std::partial_ordering::unordered;
    // Strings compare byte by byte; other operands go through CompareNum as numbers.
    if (a.kind() == Kind::kString) {
      order = a.str() <=> b.str();
    } else {
      base::Result<Num> x = a.number();
      if (!x.ok()) return ErrorAt(node.pos, x.error().message());
      base::Result<Num> y = b.number();
      if (!y.ok()) return ErrorAt(node.pos, y.error().message());
      order = CompareNum(*x, *y);
    }
    // An unordered result, as with a NaN operand, makes all four comparisons false; the default
    // case is >=.
    switch (node.op) {
      case Op::kLt:
        return Value::Bool(order == std::partial_ordering::less);
      case Op::kLe:
        return Value::Bool(order == std::partial_ordering::less ||
                           order == std::partial_ordering::equivalent);
      case Op::kGt:
        return Value::Bool(order == std::partial_ordering::greater);
      default:
        return Value::Bool(order == std::partial_ordering::greater ||
                           order == std::partial_ordering::equivalent);
    }
  }

  [[gnu::noinline]] base::Result<Value> EvalConditional(const Node& node) {
    base::Result<Value> cond = Eval(*node.children[0]);
    if (!cond.ok()) return cond;
    if (cond->kind() != Kind::kBool) {
      return ErrorAt(node.pos, ConditionError(Bit(cond->kind())));
    }
    // Only the chosen branch runs, so errors in the other are never reported.
    return Eval(*node.children[cond->boolean() ? 1 : 2]);
  }

  const request::ValueMap* maps_[3];
};

}  // namespace

base::Result<Value> Eval(const Node& root, const ExpressionEnv& env) {
  return Evaluator(env).Eval(root);
}

}  // namespace kestrum::lang::expr
