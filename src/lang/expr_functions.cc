// Bodies and signatures of the built-in functions of rule expressions.
#include "lang/expr_functions.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "lang/expr.h"
#include "request/json.h"

namespace kestrum::lang::expr {
namespace {

constexpr KindSet kStr = Bit(Kind::kString);
constexpr KindSet kNumOrStr = Bit(Kind::kNumber) | Bit(Kind::kString);

// Strings are measured in code points and lists and maps in elements, so len("héllo") is 5 though
// it takes 6 bytes.
base::Result<Value> Len(std::span<const Value> args) {
  const Value& v = args[0];
  if (v.kind() == Kind::kString) {
    return Value::Int(static_cast<int64_t>(base::RuneCount(v.str())));
  }
  return Value::Int(static_cast<int64_t>(v.size()));
}

base::Result<Value> Lower(std::span<const Value> args) {
  // Only ASCII letters change case; other bytes, including multibyte UTF-8, pass through as they
  // are.
  return Value::String(base::ToLowerASCII(args[0].str()));
}

base::Result<Value> Upper(std::span<const Value> args) {
  return Value::String(base::ToUpperASCII(args[0].str()));
}

base::Result<Value> Trim(std::span<const Value> args) {
  return Value::String(std::string(base::TrimSpace(args[0].str())));
}

base::Result<Value> TrimPrefix(std::span<const Value> args) {
  std::string_view s = args[0].str();
  std::string_view prefix = args[1].str();
  // At most one copy is removed: trimPrefix("aab", "a") is "ab", and an empty prefix leaves the
  // string unchanged.
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return Value::String(std::string(s));
}

base::Result<Value> TrimSuffix(std::span<const Value> args) {
  std::string_view s = args[0].str();
  std::string_view suffix = args[1].str();
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return Value::String(std::string(s));
}

base::Result<Value> Split(std::span<const Value> args) {
  ValueList items;
  for (std::string& piece : base::Split(args[0].str(), args[1].str())) {
    items.push_back(Value::String(std::move(piece)));
  }
  return Value::List(std::move(items));
}

base::Result<Value> Join(std::span<const Value> args) {
  std::string out;
  std::string_view sep = args[1].str();
  base::Error err;
  size_t i = 0;
  // The walk stops at the first non-string element; since i counts only joined strings, it equals
  // that element's position, so join(["a", 1], ",") fails naming element 1.
  args[0].ForEachElement([&](const Value& v) {
    if (v.kind() != Kind::kString) {
      err = base::Error::New(
          base::Format("element %d is %s, not string", i, KindName(v.kind())));
      return false;
    }
    if (i > 0) out += sep;
    out += v.str();
    ++i;
    return true;
  });
  if (!err.ok()) return err;
  return Value::String(std::move(out));
}

base::Result<Value> String(std::span<const Value> args) {
  // A string comes back unchanged and unquoted; every other kind goes through FormatResult.
  if (args[0].kind() == Kind::kString) {
    return Value::String(std::string(args[0].str()));
  }
  return Value::String(FormatResult(args[0].ToDynamic()));
}

// The number a number or a numeric string stands for.
base::Result<Num> NumberOf(const Value& v, std::string_view target) {
  if (v.kind() == Kind::kNumber) return v.number();
  std::optional<Num> n = ParseNumber(v.str());
  if (!n) {
    return base::Error::New(
        base::Format("cannot convert %q to %s", v.str(), target));
  }
  return *n;
}

base::Result<Value> Int(std::span<const Value> args) {
  base::Result<Num> n = NumberOf(args[0], "int");
  if (!n.ok()) return n.error();
  if (n->is_int) return Value::Int(n->i);
  double d = n->d;
  // The int64 range check rejects infinities and NaN before the cast; inside it the fraction is
  // truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return base::Error::New(
        base::Format("%s is out of the range of int", FormatNum(*n)));
  }
  return Value::Int(static_cast<int64_t>(std::trunc(d)));
}

base::Result<Value> Float(std::span<const Value> args) {
  base::Result<Num> n = NumberOf(args[0], "float");
  if (!n.ok()) return n.error();
  return Value::Float(n->AsDouble());
}

base::Result<Value> ToJSON(std::span<const Value> args) {
  bool non_finite = false;
  // ToDynamic reports whether any double in the value is non-finite, which JSON cannot represent.
  request::DynamicValue v = args[0].ToDynamic(&non_finite);
  if (non_finite) {
    return base::Error::New("cannot encode an infinity or NaN as JSON");
  }
  return Value::String(request::RenderJSON(v));
}

base::Result<Value> FromJSON(std::span<const Value> args) {
  base::Result<request::DynamicValue> decoded =
      request::DecodeJSON(args[0].str());
  if (!decoded.ok()) {
    return base::Error::New("invalid JSON: " + decoded.error().message());
  }
  // The decoded tree is held by shared ownership and the result borrows from it, so the value
  // keeps the tree alive.
  auto owner =
      std::make_shared<const request::DynamicValue>(std::move(*decoded));
  return Value::Borrow(owner, *owner);
}

constexpr KindSet kSized =
    Bit(Kind::kString) | Bit(Kind::kList) | Bit(Kind::kMap);

// Each row is name, arity, allowed kinds per argument, result kinds and body; a 0 in params marks
// the unused second slot of a one-argument function.
const Builtin kBuiltins[] = {
    {"len", 1, {kSized, 0}, Bit(Kind::kNumber), Len},
    {"lower", 1, {kStr, 0}, kStr, Lower},
    {"upper", 1, {kStr, 0}, kStr, Upper},
    {"trim", 1, {kStr, 0}, kStr, Trim},
    {"trimPrefix", 2, {kStr, kStr}, kStr, TrimPrefix},
    {"trimSuffix", 2, {kStr, kStr}, kStr, TrimSuffix},
    {"split", 2, {kStr, kStr}, Bit(Kind::kList), Split},
    {"join", 2, {Bit(Kind::kList), kStr}, kStr, Join},
    {"string", 1, {kAnyKind, 0}, kStr, String},
    {"int", 1, {kNumOrStr, 0}, Bit(Kind::kNumber), Int},
    {"float", 1, {kNumOrStr, 0}, Bit(Kind::kNumber), Float},
    {"toJSON", 1, {kAnyKind, 0}, kStr, ToJSON},
    {"fromJSON", 1, {kStr, 0}, kAnyKind, FromJSON},
};

}  // namespace

const Builtin* FindBuiltin(std::string_view name) {
  // Linear scan with an exact, case-sensitive name match.
  for (const Builtin& b : kBuiltins) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

}  // namespace kestrum::lang::expr
