// Operator names and the kinds of operands each operator accepts.
#include "lang/expr_ast.h"

#include <re2/re2.h>

#include "base/format.h"

namespace kestrum::lang::expr {

// kNeg and kSub share "-", so a message cannot tell unary from binary minus. A value outside the
// enum prints as "?".
std::string_view OpText(Op op) {
  switch (op) {
    case Op::kNot:
      return "!";
    case Op::kNeg:
      return "-";
    case Op::kCoalesce:
      return "??";
    case Op::kOr:
      return "||";
    case Op::kAnd:
      return "&&";
    case Op::kEq:
      return "==";
    case Op::kNe:
      return "!=";
    case Op::kLt:
      return "<";
    case Op::kLe:
      return "<=";
    case Op::kGt:
      return ">";
    case Op::kGe:
      return ">=";
    case Op::kIn:
      return "in";
    case Op::kNotIn:
      return "not in";
    case Op::kContains:
      return "contains";
    case Op::kStartsWith:
      return "startsWith";
    case Op::kEndsWith:
      return "endsWith";
    case Op::kMatches:
      return "matches";
    case Op::kAdd:
      return "+";
    case Op::kSub:
      return "-";
    case Op::kMul:
      return "*";
    case Op::kDiv:
      return "/";
    case Op::kMod:
      return "%";
  }
  return "?";
}

// Decides a single pair of concrete kinds. The checker calls it for every pair its two kind sets
// allow, and keeps the operator if any pair passes.
bool OperandsValid(Op op, Kind a, Kind b) {
  switch (op) {
    case Op::kEq:
    case Op::kNe:
      return true;
    case Op::kLt:
    case Op::kLe:
    case Op::kGt:
    case Op::kGe:
      // Ordering needs the same kind on both sides: 'a' < 'b' passes, 'a' < 1 does not.
      return a == b && (a == Kind::kNumber || a == Kind::kString);
    case Op::kIn:
    case Op::kNotIn:
      // A list accepts an element of any kind. A map only accepts a string key, so 1 in {'a': 1}
      // is refused.
      return b == Kind::kList || (b == Kind::kMap && a == Kind::kString);
    case Op::kContains:
    case Op::kStartsWith:
    case Op::kEndsWith:
    case Op::kMatches:
      return a == Kind::kString && b == Kind::kString;
    case Op::kAdd:
      // + concatenates strings or lists, or adds numbers. Mixed kinds such as string + number are
      // refused.
      return a == b &&
             (a == Kind::kNumber || a == Kind::kString || a == Kind::kList);
    case Op::kSub:
    case Op::kMul:
    case Op::kDiv:
    case Op::kMod:
      return a == Kind::kNumber && b == Kind::kNumber;
    default:
      return false;
  }
}

// Only meaningful after OperandsValid accepted the pair. + gives its left kind (list + list is a
// list), arithmetic gives a number, and comparisons, in and the string tests give a bool. The
// right kind is never needed because valid pairs already fix the result.
Kind ResultKind(Op op, Kind a, Kind /*b*/) {
  switch (op) {
    case Op::kAdd:
      return a;
    case Op::kSub:
    case Op::kMul:
    case Op::kDiv:
    case Op::kMod:
      return Kind::kNumber;
    default:
      return Kind::kBool;
  }
}

// Orderings get the "cannot compare" wording. A set prints through DescribeKinds, for example
// "null or string".
std::string OperandsError(Op op, KindSet a, KindSet b) {
  switch (op) {
    case Op::kLt:
    case Op::kLe:
    case Op::kGt:
    case Op::kGe:
      return base::Format("cannot compare %s and %s", DescribeKinds(a),
                          DescribeKinds(b));
    default:
      return base::Format("cannot apply %s to %s and %s", OpText(op),
                          DescribeKinds(a), DescribeKinds(b));
  }
}

// Null can only be indexed with the ?.[ form. Lists and strings take a number index, maps take a
// string key, and bools and numbers cannot be indexed at all.
bool IndexValid(Kind base, Kind index, bool safe) {
  switch (base) {
    case Kind::kNull:
      return safe;
    case Kind::kList:
    case Kind::kString:
      return index == Kind::kNumber;
    case Kind::kMap:
      return index == Kind::kString;
    default:
      return false;
  }
}

// Indexing a string gives a string, and a null base stays null. An element of a list or a map
// could be anything.
KindSet IndexResult(Kind base) {
  switch (base) {
    case Kind::kNull:
      return Bit(Kind::kNull);
    case Kind::kString:
      return Bit(Kind::kString);
    default:
      return kAnyKind;
  }
}

std::string IndexError(KindSet base, KindSet index) {
  return base::Format("cannot index %s with %s", DescribeKinds(base),
                      DescribeKinds(index));
}

std::string MemberError(std::string_view member, KindSet base) {
  return base::Format("cannot access member %s of %s", member,
                      DescribeKinds(base));
}

std::string OperandError(Op op, KindSet operand) {
  return base::Format("cannot apply %s to %s", OpText(op),
                      DescribeKinds(operand));
}

std::string ConditionError(KindSet cond) {
  return base::Format("cannot use %s as a condition", DescribeKinds(cond));
}

std::string ArgumentError(std::string_view function, size_t index,
                          KindSet allowed, KindSet got) {
  // The position is printed one-based, so index 0 becomes "argument 1".
  return base::Format("argument %d of %s must be %s, not %s", index + 1,
                      function, DescribeKinds(allowed), DescribeKinds(got));
}

base::Result<std::shared_ptr<const re2::RE2>> CompilePattern(
    std::string_view pattern) {
  RE2::Options options;
  // The fault is returned, not written to standard error.
  options.set_log_errors(false);
  // Held as a shared pointer to const so the checker can store it in a node that several
  // evaluations read.
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern), options);
  // RE2 reports a bad pattern through ok() rather than by throwing. Its error() text, for example
  // "missing ): (", becomes the end of the message.
  if (!re->ok()) {
    return base::Error::New(
        base::Format("invalid pattern %q: %s", pattern, re->error()));
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace kestrum::lang::expr
