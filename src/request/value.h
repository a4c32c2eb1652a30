// DynamicValue and ValueMap: the JSON-like values that headers, query and
// payload are made of.
#ifndef KESTRUM_REQUEST_VALUE_H_
#define KESTRUM_REQUEST_VALUE_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::request {

class ValueMap;

// A value of exactly one of six kinds. Numbers keep their literal text
// (1.50, -0 and 1E+3 stay so), never a machine number.
class DynamicValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kList, kMap };

  DynamicValue() = default;  // null
  static DynamicValue Null() { return DynamicValue(); }
  static DynamicValue Bool(bool b);
  static DynamicValue Number(std::string literal);
  static DynamicValue String(std::string s);
  static DynamicValue List(std::vector<DynamicValue> items);
  static DynamicValue Map(ValueMap map);

  DynamicValue(const DynamicValue& other);
  DynamicValue& operator=(const DynamicValue& other);
  DynamicValue(DynamicValue&&) noexcept = default;
  DynamicValue& operator=(DynamicValue&&) noexcept = default;
  ~DynamicValue();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // Valid for kBool.
  bool boolean() const { return bool_; }
  // The number's literal text (kNumber) or the string (kString).
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  // Valid for kList.
  const std::vector<DynamicValue>& list() const { return list_; }
  std::vector<DynamicValue>& list() { return list_; }
  // Valid for kMap.
  const ValueMap& map() const { return *map_; }
  ValueMap& map() { return *map_; }

  friend bool operator==(const DynamicValue& a, const DynamicValue& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<DynamicValue> list_;
  std::unique_ptr<ValueMap> map_;  // set exactly for kMap
};

// A string-keyed map of values that is either set (zero or more entries) or
// unset (no entries; every lookup fails; renders as JSON null).
class ValueMap {
 public:
  using Entries = std::map<std::string, DynamicValue, std::less<>>;

  ValueMap() = default;  // unset
  // A set map without entries.
  static ValueMap MakeSet() {
    ValueMap m;
    m.set_ = true;
    return m;
  }

  bool is_set() const { return set_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The value under `key`, or null.
  const DynamicValue* Find(std::string_view key) const;
  DynamicValue* Find(std::string_view key);
  // Stores `value` under `key` (replacing it) and makes the map set.
  void Insert(std::string key, DynamicValue value);

  // Entries in key order (byte order).
  const Entries& entries() const { return entries_; }
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const ValueMap& a, const ValueMap& b) {
    return a.set_ == b.set_ && a.entries_ == b.entries_;
  }

 private:
  bool set_ = false;
  Entries entries_;
};

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_VALUE_H_
