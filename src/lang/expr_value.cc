// Values of rule expressions: kinds, numbers, equality and conversion.
#include "lang/expr_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace kestrum::lang::expr {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits from `i`; false when there is none.
bool SkipDigits(std::string_view s, size_t& i) {
  // Remembers where the run began so that the return can tell whether any digit was consumed; `i`
  // is left just past the digits either way.
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > start;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "?";
}

// Walks the kinds in enum order, so the order of names is fixed by the enum and not by the bits:
// Bit(kString) | Bit(kNull) gives "null or string", and an empty set gives "".
std::string DescribeKinds(KindSet s) {
  std::vector<std::string_view> names;
  for (Kind k : {Kind::kNull, Kind::kBool, Kind::kNumber, Kind::kString,
                 Kind::kList, Kind::kMap}) {
    if (s & Bit(k)) names.push_back(KindName(k));
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name after the first: ", " normally, " or " before the last,
    // so three names read "string, list or map".
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// The grammar is checked in full before any conversion, so text that from_chars would accept on
// its own, such as "inf" or "nan", never reaches it.
std::optional<Num> ParseNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (!SkipDigits(text, i)) return std::nullopt;
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A '.' must be followed by digits, so "1." is rejected; ".5" has already failed the digit
    // check for the integer part.
    if (!SkipDigits(text, i)) return std::nullopt;
    integral = false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!SkipDigits(text, i)) return std::nullopt;
    integral = false;
  }
  // Any leftover character, such as a space, '_' or 'x', rejects the whole text rather than
  // yielding a prefix.
  if (i != text.size()) return std::nullopt;

  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Text without fraction or exponent tries int64 first, so "-0" and "007" become Int(0) and
  // Int(7).
  if (integral) {
    int64_t v = 0;
    std::from_chars_result r = std::from_chars(first, last, v);
    // On overflow from_chars reports result_out_of_range and control falls through, so
    // "9223372036854775808" becomes the double 2^63.
    if (r.ec == std::errc() && r.ptr == last) return Num::Int(v);
    // Too large for 64 bits: read as a double below.
  }
  double d = 0;
  std::from_chars_result r = std::from_chars(first, last, d);
  // Reached for texts such as "1e400" or "1e-400", whose value lies outside the range of a finite
  // normal double.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here; strtod gives the infinity or
    // the (sub)normal value the text rounds to. The syntax is checked above,
    // so strtod reads exactly this text.
    std::string copy(text);
    d = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != last) {
    return std::nullopt;
  }
  return Num::Float(d);
}

std::partial_ordering CompareNum(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) return a.i <=> b.i;
  if (!a.is_int && !b.is_int) return a.d <=> b.d;
  // One integer, one double: compare exactly, without rounding the integer.
  const bool int_first = a.is_int;
  const int64_t i = int_first ? a.i : b.i;
  const double d = int_first ? b.d : a.d;
  std::partial_ordering order = std::partial_ordering::unordered;
  if (std::isnan(d)) {
    order = std::partial_ordering::unordered;
  } else if (d >= 9223372036854775808.0) {
    order = std::partial_ordering::less;
  } else if (d < -9223372036854775808.0) {
    order = std::partial_ordering::greater;
  } else {
    // Truncation toward zero keeps t within int64 range here, so the cast is exact; e.g. i = -3, d
    // = -2.5 gives t = -2, and -3 <=> -2 is less.
    double t = std::trunc(d);
    int64_t ti = static_cast<int64_t>(t);
    if (i != ti) {
      order = i <=> ti;
    } else {
      // With equal integer parts, the sign of the exact fraction d - t decides: i = -2, d = -2.5
      // gives 0.0 <=> -0.5, greater; i = 1, d = 1.5 gives less; d = -0.0 gives equivalent.
      order = 0.0 <=> (d - t);
    }
  }
  if (int_first) return order;
  if (order == std::partial_ordering::less)
    return std::partial_ordering::greater;
  if (order == std::partial_ordering::greater)
    return std::partial_ordering::less;
  return order;
}

std::string FormatNum(const Num& n) {
  if (n.is_int) return std::to_string(n.i);
  return base::FormatFloatShortest(n.d, 64);
}

// The items move into one shared const vector, so copies of the Value share the list instead of
// duplicating it.
Value Value::List(ValueList items) {
  return Value(Rep(std::in_place_type<std::shared_ptr<const ValueList>>,
                   std::make_shared<const ValueList>(std::move(items))));
}

Value Value::Dict(ValueDict entries) {
  return Value(Rep(std::in_place_type<std::shared_ptr<const ValueDict>>,
                   std::make_shared<const ValueDict>(std::move(entries))));
}

// Null and bool are copied out as owned values; numbers, strings and lists become a Ref and maps a
// MapRef, both pointing into `v`, which must outlive every copy unless `owner` holds it.
Value Value::Borrow(const std::shared_ptr<const void>& owner,
                    const request::DynamicValue& v) {
  using DK = request::DynamicValue::Kind;
  switch (v.kind()) {
    case DK::kNull:
      return Value();
    case DK::kBool:
      return Bool(v.boolean());
    case DK::kNumber:
    case DK::kString:
    case DK::kList:
      // Numbers stay as request text here; number() parses them each time it is called.
      return Value(Rep(std::in_place_type<Ref>, Ref{owner, &v}));
    case DK::kMap:
      return BorrowMap(owner, v.map());
  }
  return Value();
}

Value Value::BorrowMap(const std::shared_ptr<const void>& owner,
                       const request::ValueMap& m) {
  return Value(Rep(std::in_place_type<MapRef>, MapRef{owner, &m}));
}

// The case labels follow the order of Rep's alternatives (0 monostate, 1 bool, 2 int64, 3 double,
// 4 string, 5 list, 6 dict, 7 Ref, 8 MapRef), so reordering Rep means updating this switch and
// ToDynamic.
Kind Value::kind() const {
  switch (rep_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
      return Kind::kNumber;
    case 4:
      return Kind::kString;
    case 5:
      return Kind::kList;
    case 6:
    case 8:
      return Kind::kMap;
    case 7:
      // Borrow creates a Ref only for a number, string or list, so every other request kind is
      // taken as a list.
      switch (std::get<Ref>(rep_).v->kind()) {
        case request::DynamicValue::Kind::kNumber:
          return Kind::kNumber;
        case request::DynamicValue::Kind::kString:
          return Kind::kString;
        default:
          return Kind::kList;
      }
  }
  return Kind::kNull;
}

bool Value::boolean() const {
  const bool* b = std::get_if<bool>(&rep_);
  return b != nullptr && *b;
}

// Any other kind gives an empty view; the view points into this Value's own string or into the
// borrowed request value, and lasts only as long as that storage.
std::string_view Value::str() const {
  if (const auto* s = std::get_if<std::string>(&rep_)) return *s;
  if (const auto* ref = std::get_if<Ref>(&rep_)) return ref->v->text();
  return {};
}

base::Result<Num> Value::number() const {
  if (const auto* i = std::get_if<int64_t>(&rep_)) return Num::Int(*i);
  if (const auto* d = std::get_if<double>(&rep_)) return Num::Float(*d);
  // A borrowed number can fail here when its request text does not match ParseNumber's grammar.
  if (const auto* ref = std::get_if<Ref>(&rep_)) {
    std::optional<Num> n = ParseNumber(ref->v->text());
    if (n) return *n;
    return base::Error::New(base::Format("invalid number %q", ref->v->text()));
  }
  return base::Error::New("not a number");
}

// Null, bool, number and string all give 0.
size_t Value::size() const {
  if (const auto* l = std::get_if<std::shared_ptr<const ValueList>>(&rep_)) {
    return (*l)->size();
  }
  if (const auto* d = std::get_if<std::shared_ptr<const ValueDict>>(&rep_)) {
    return (*d)->size();
  }
  if (const auto* ref = std::get_if<Ref>(&rep_)) return ref->v->list().size();
  if (const auto* m = std::get_if<MapRef>(&rep_)) return m->m->size();
  return 0;
}

// Precondition: a list and i < size(); for any other kind std::get throws. Borrowed elements carry
// the same owner, so they keep the document alive on their own.
Value Value::At(size_t i) const {
  if (const auto* l = std::get_if<std::shared_ptr<const ValueList>>(&rep_)) {
    return (**l)[i];
  }
  const Ref& ref = std::get<Ref>(rep_);
  return Borrow(ref.owner, ref.v->list()[i]);
}

std::optional<Value> Value::Find(std::string_view key) const {
  if (const auto* d = std::get_if<std::shared_ptr<const ValueDict>>(&rep_)) {
    // ValueDict uses std::less<>, so the lookup takes the string_view without building a
    // std::string.
    auto it = (*d)->find(key);
    if (it == (*d)->end()) return std::nullopt;
    return it->second;
  }
  const MapRef& ref = std::get<MapRef>(rep_);
  const request::DynamicValue* v = ref.m->Find(key);
  if (v == nullptr) return std::nullopt;
  return Borrow(ref.owner, *v);
}

// Owned lists and dicts convert recursively, passing `non_finite` down so a non-finite double at
// any depth sets it; the flag is only ever set, never cleared.
request::DynamicValue Value::ToDynamic(bool* non_finite) const {
  using request::DynamicValue;
  switch (rep_.index()) {
    case 0:
      return DynamicValue::Null();
    case 1:
      return DynamicValue::Bool(std::get<bool>(rep_));
    case 2:
      return DynamicValue::Number(std::to_string(std::get<int64_t>(rep_)));
    case 3: {
      double d = std::get<double>(rep_);
      if (non_finite != nullptr && !std::isfinite(d)) *non_finite = true;
      return DynamicValue::Number(base::FormatFloatShortest(d, 64));
    }
    case 4:
      return DynamicValue::String(std::get<std::string>(rep_));
    case 5: {
      request::DynamicList items;
      const ValueList& list = *std::get<5>(rep_);
      items.reserve(list.size());
      for (const Value& v : list) items.push_back(v.ToDynamic(non_finite));
      return DynamicValue::List(std::move(items));
    }
    case 6: {
      request::ValueMap map = request::ValueMap::MakeSet();
      for (const auto& [key, v] : *std::get<6>(rep_)) {
        map.Insert(key, v.ToDynamic(non_finite));
      }
      return DynamicValue::Map(std::move(map));
    }
    case 7:
      // Borrowed values are copied out of the request whole, without going back through Value.
      return *std::get<Ref>(rep_).v;
    case 8:
      return DynamicValue::Map(*std::get<MapRef>(rep_).m);
  }
  return DynamicValue::Null();
}

bool Equal(const Value& a, const Value& b) {
  Kind kind = a.kind();
  // Kinds are compared first, so Int(1) and String("1") are unequal and an owned value equals a
  // borrowed one only by content.
  if (kind != b.kind()) return false;
  switch (kind) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.boolean() == b.boolean();
    case Kind::kNumber: {
      base::Result<Num> x = a.number();
      base::Result<Num> y = b.number();
      // A request number whose text does not parse is unequal to everything, itself included.
      if (!x.ok() || !y.ok()) return false;
      // CompareNum makes 1 equal to 1.0 and NaN unequal to NaN.
      return CompareNum(*x, *y) == std::partial_ordering::equivalent;
    }
    case Kind::kString:
      return a.str() == b.str();
    case Kind::kList: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!Equal(a.At(i), b.At(i))) return false;
      }
      return true;
    }
    case Kind::kMap: {
      // After the sizes match, each key of `a` is looked up in `b`; the callback returns false on
      // the first missing or differing entry, which stops the walk.
      if (a.size() != b.size()) return false;
      bool equal = true;
      a.ForEachEntry([&](std::string_view key, const Value& v) {
        std::optional<Value> w = b.Find(key);
        equal = w.has_value() && Equal(v, *w);
        return equal;
      });
      return equal;
    }
  }
  return false;
}

}  // namespace kestrum::lang::expr
