// TemplateValue: the dynamic values that hooks-file templates compute with.
#ifndef KESTRUM_LANG_TEMPLATE_VALUE_H_
#define KESTRUM_LANG_TEMPLATE_VALUE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/format.h"

namespace kestrum::lang {

// A value of one of seven kinds. Strings, lists and maps are immutable and
// shared between copies, so copying a value is cheap whatever it holds.
class TemplateValue {
 public:
  enum class Kind { kNil, kBool, kInt, kFloat, kString, kList, kMap };
  using List = std::vector<TemplateValue>;
  using Map = std::map<std::string, TemplateValue, std::less<>>;

  TemplateValue() = default;  // nil
  static TemplateValue Bool(bool b);
  static TemplateValue Int(int64_t i);
  static TemplateValue Float(double d);
  static TemplateValue String(std::string s);
  static TemplateValue MakeList(List items);
  static TemplateValue MakeMap(Map entries);

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }
  // Each accessor is valid for its kind only.
  bool boolean() const { return std::get<bool>(rep_); }
  int64_t integer() const { return std::get<int64_t>(rep_); }
  double floating() const { return std::get<double>(rep_); }
  const std::string& str() const { return *std::get<StringRep>(rep_); }
  const List& list() const { return *std::get<ListRep>(rep_); }
  const Map& map() const { return *std::get<MapRep>(rep_); }

  // False for nil, false, 0, 0.0 and the empty string, list and map; true
  // for everything else.
  bool Truth() const;

  // "nil", "bool", "int", "float", "string", "list" or "map".
  std::string_view KindName() const;

 private:
  using StringRep = std::shared_ptr<const std::string>;
  using ListRep = std::shared_ptr<const List>;
  using MapRep = std::shared_ptr<const Map>;
  // The alternatives are in Kind order.
  using Rep = std::variant<std::monostate, bool, int64_t, double, StringRep,
                           ListRep, MapRep>;

  explicit TemplateValue(Rep rep) : rep_(std::move(rep)) {}

  Rep rep_;
};

// Appends `v` formatted under `fspec` the way printf's verbs print it: scalars
// as base::Format prints them; nil as <nil> (under %v) or %!d(<nil>); a list
// as [a b] and a map as map[k:v k2:v2] (keys sorted), elements printed with
// the same verb.
void AppendTemplateValue(std::string& out, const TemplateValue& v,
                         const base::FormatSpec& fspec);

// The printf, print and println of templates over values.
std::string FormatTemplateValues(std::string_view format,
                                 std::span<const TemplateValue> args);
std::string SprintTemplateValues(std::span<const TemplateValue> args);
std::string SprintlnTemplateValues(std::span<const TemplateValue> args);

}  // namespace kestrum::lang

#endif  // KESTRUM_LANG_TEMPLATE_VALUE_H_
