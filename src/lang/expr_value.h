// The values rule expressions compute with, their kinds, numbers and
// conversions from and to request values.
#ifndef KESTRUM_LANG_EXPR_VALUE_H_
#define KESTRUM_LANG_EXPR_VALUE_H_

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "request/value.h"

namespace kestrum::lang::expr {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kList, kMap };

// A set of kinds, one bit per Kind.
using KindSet = uint8_t;
constexpr KindSet Bit(Kind k) {
  return static_cast<KindSet>(1u << static_cast<unsigned>(k));
}
inline constexpr KindSet kAnyKind = 0x3F;

// "null", "bool", "number", "string", "list", "map".
std::string_view KindName(Kind k);
// The kinds of `s` for messages: "number", "string or null",
// "string, list or map".
std::string DescribeKinds(KindSet s);

// A number as operators use it: a 64-bit integer or a double.
struct Num {
  bool is_int = true;
  int64_t i = 0;
  double d = 0;

  static Num Int(int64_t v) { return Num{true, v, 0}; }
  static Num Float(double v) { return Num{false, 0, v}; }
  double AsDouble() const { return is_int ? static_cast<double>(i) : d; }
};

// Reads a number written as -?digits[.digits][(e|E)[+|-]digits]: an integer
// when there is neither fraction nor exponent and the value fits 64 bits,
// else the nearest double (out of range: an infinity or zero). Nullopt for
// any other text.
std::optional<Num> ParseNumber(std::string_view text);
// Compares by value, exactly also between integers and doubles; NaN is
// unordered.
std::partial_ordering CompareNum(const Num& a, const Num& b);
// Integers in decimal, doubles in the shortest form that reads back.
std::string FormatNum(const Num& n);

class Value;
using ValueList = std::vector<Value>;
using ValueDict = std::map<std::string, Value, std::less<>>;

// A value of one Kind. Values computed by the expression own their data;
// values read from the request refer to it, and an optional owner keeps the
// referred value alive (empty for the environment's maps, which outlive the
// evaluation). Cheap to copy apart from owned strings.
class Value {
 public:
  Value() = default;  // null
  static Value Bool(bool b) { return Value(Rep(std::in_place_type<bool>, b)); }
  static Value Int(int64_t i) {
    return Value(Rep(std::in_place_type<int64_t>, i));
  }
  static Value Float(double d) {
    return Value(Rep(std::in_place_type<double>, d));
  }
  static Value FromNum(const Num& n) {
    return n.is_int ? Int(n.i) : Float(n.d);
  }
  static Value String(std::string s) {
    return Value(Rep(std::in_place_type<std::string>, std::move(s)));
  }
  static Value List(ValueList items);
  static Value Dict(ValueDict entries);
  // A view of `v`, which `owner` (possibly empty) keeps alive.
  static Value Borrow(const std::shared_ptr<const void>& owner,
                      const request::DynamicValue& v);
  static Value BorrowMap(const std::shared_ptr<const void>& owner,
                         const request::ValueMap& m);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }

  // kBool.
  bool boolean() const;
  // kString.
  std::string_view str() const;
  // kNumber. Fails for a request number whose text is not a number.
  base::Result<Num> number() const;

  // kList and kMap: the number of elements or entries.
  size_t size() const;
  // kList: element `i` < size().
  Value At(size_t i) const;
  // kMap: the entry under `key`, or nullopt.
  std::optional<Value> Find(std::string_view key) const;

  // kList: calls f(element) in order until f returns false.
  template <typename F>
  void ForEachElement(F&& f) const;
  // kMap: calls f(key, value) in key order until f returns false.
  template <typename F>
  void ForEachEntry(F&& f) const;

  // A copy as a request value. Doubles that are not finite set
  // *non_finite when given.
  request::DynamicValue ToDynamic(bool* non_finite = nullptr) const;

 private:
  struct Ref {
    std::shared_ptr<const void> owner;
    const request::DynamicValue* v;  // a number, string or list
  };
  struct MapRef {
    std::shared_ptr<const void> owner;
    const request::ValueMap* m;
  };
  using Rep = std::variant<std::monostate, bool, int64_t, double, std::string,
                           std::shared_ptr<const ValueList>,
                           std::shared_ptr<const ValueDict>, Ref, MapRef>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}

  Rep rep_;
};

// Deep equality: numbers by value (1 == 1.0), lists element by element,
// maps by keys and values; values of different kinds are unequal.
bool Equal(const Value& a, const Value& b);

template <typename F>
void Value::ForEachElement(F&& f) const {
  if (const auto* owned =
          std::get_if<std::shared_ptr<const ValueList>>(&rep_)) {
    for (const Value& v : **owned) {
      if (!f(v)) return;
    }
  } else if (const auto* ref = std::get_if<Ref>(&rep_)) {
    for (const request::DynamicValue& v : ref->v->list()) {
      if (!f(Borrow(ref->owner, v))) return;
    }
  }
}

template <typename F>
void Value::ForEachEntry(F&& f) const {
  if (const auto* owned =
          std::get_if<std::shared_ptr<const ValueDict>>(&rep_)) {
    for (const auto& [key, v] : **owned) {
      if (!f(std::string_view(key), v)) return;
    }
  } else if (const auto* ref = std::get_if<MapRef>(&rep_)) {
    for (const auto& [key, v] : *ref->m) {
      if (!f(std::string_view(key), Borrow(ref->owner, v))) return;
    }
  }
}

}  // namespace kestrum::lang::expr

#endif  // KESTRUM_LANG_EXPR_VALUE_H_
