// DynamicValue and ValueMap.
#include "request/value.h"

namespace kestrum::request {

DynamicValue DynamicValue::Bool(bool b) {
  DynamicValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

DynamicValue DynamicValue::Number(std::string literal) {
  DynamicValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

DynamicValue DynamicValue::String(std::string s) {
  DynamicValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

DynamicValue DynamicValue::List(std::vector<DynamicValue> items) {
  DynamicValue v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}

DynamicValue DynamicValue::Map(ValueMap map) {
  DynamicValue v;
  v.kind_ = Kind::kMap;
  v.map_ = std::make_unique<ValueMap>(std::move(map));
  return v;
}

DynamicValue::DynamicValue(const DynamicValue& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(other.text_),
      list_(other.list_),
      map_(other.map_ ? std::make_unique<ValueMap>(*other.map_) : nullptr) {}

DynamicValue& DynamicValue::operator=(const DynamicValue& other) {
  if (this != &other) {
    DynamicValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DynamicValue::~DynamicValue() = default;

bool operator==(const DynamicValue& a, const DynamicValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case DynamicValue::Kind::kNull:
      return true;
    case DynamicValue::Kind::kBool:
      return a.bool_ == b.bool_;
    case DynamicValue::Kind::kNumber:
    case DynamicValue::Kind::kString:
      return a.text_ == b.text_;
    case DynamicValue::Kind::kList:
      return a.list_ == b.list_;
    case DynamicValue::Kind::kMap:
      return *a.map_ == *b.map_;
  }
  return false;
}

const DynamicValue* ValueMap::Find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

DynamicValue* ValueMap::Find(std::string_view key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void ValueMap::Insert(std::string key, DynamicValue value) {
  set_ = true;
  entries_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace kestrum::request
