// DynamicValue and ValueMap.
#include "request/value.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrum::request {
namespace {

// Out-of-order inserts into a map of this many entries or more give it an
// index rather than shifting the entries up.
constexpr size_t kMaxShiftedEntries = 64;

// Byte order, with the common case of a differing first byte inline.
inline bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) <
           static_cast<unsigned char>(b.front());
  }
  return a < b;
}

// The first eight bytes of `key` as a number that orders as the bytes do,
// zeros standing in for bytes past the end: keys with different prefixes
// compare as their prefixes.
uint64_t KeyPrefix(std::string_view key) {
  uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
  } else {
    std::memcpy(&v, key.data(), key.size());
  }
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  return v;
}

}  // namespace

DynamicValue::DynamicValue(const DynamicValue& other)
    : kind_(other.kind_), bool_(other.bool_) {
  switch (kind_) {
    case Kind::kNull:
    case Kind::kBool:
      break;
    case Kind::kNumber:
    case Kind::kString:
      new (&text_) std::string(other.text());
      break;
    case Kind::kList:
      // On the heap, whatever the other list is kept in.
      new (&list_) DynamicList(other.list_);
      break;
    case Kind::kMap:
      new (&map_) ValueMap(other.map_);
      break;
  }
}

DynamicValue& DynamicValue::operator=(const DynamicValue& other) {
  if (this != &other) {
    DynamicValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

DynamicValue& DynamicValue::MoveAssignOverValue(DynamicValue& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value; take it before letting go.
  DynamicValue taken(std::move(other));
  if (kind_ >= Kind::kNumber) Destroy();
  kind_ = Kind::kNull;
  MoveFrom(taken);
  return *this;
}

void DynamicValue::OwnText() {
  const std::string_view text = view_;
  new (&text_) std::string(text);
  view_text_ = false;
}

void DynamicValue::DestroyContainer() noexcept {
  if (kind_ == Kind::kList) {
    list_.~DynamicList();
  } else if (kind_ == Kind::kMap) {
    map_.~ValueMap();
  }
}

const DynamicValue::Empties& DynamicValue::Empty() {
  static const Empties empties;
  return empties;
}

bool operator==(const DynamicValue& a, const DynamicValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case DynamicValue::Kind::kNull:
      return true;
    case DynamicValue::Kind::kBool:
      return a.bool_ == b.bool_;
    case DynamicValue::Kind::kNumber:
    case DynamicValue::Kind::kString:
      return a.text() == b.text();
    case DynamicValue::Kind::kList:
      return a.list_ == b.list_;
    case DynamicValue::Kind::kMap:
      return a.map_ == b.map_;
  }
  return false;
}

ValueMap::ValueMap(const ValueMap& other) : set_(other.set_) {
  // A copy is sorted again and needs no index.
  entries_.reserve(other.size());
  for (const Entry& e : other) entries_.push_back(e);
}

ValueMap& ValueMap::operator=(const ValueMap& other) {
  if (this != &other) {
    ValueMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ValueMap ValueMap::MakeSet(Entry* first, Entry* last, Arena* arena) {
  ValueMap m(arena);
  m.set_ = true;
  const size_t n = static_cast<size_t>(last - first);
  m.entries_.reserve(n);
  // Sort positions by key rather than the entries themselves; equal keys
  // stay in input order, so the last of each run is the one kept.
  struct Position {
    uint64_t prefix;
    Entry* entry;
  };
  Position small[32];
  std::vector<Position> large;
  Position* order = small;
  if (n > std::size(small)) {
    large.resize(n);
    order = large.data();
  }
  bool sorted = true;
  for (size_t i = 0; i < n; ++i) {
    order[i] = Position{KeyPrefix(first[i].first), first + i};
    if (i > 0 && sorted) {
      sorted = order[i - 1].prefix < order[i].prefix ||
               (order[i - 1].prefix == order[i].prefix &&
                KeyLess(first[i - 1].first, first[i].first));
    }
  }
  if (!sorted) {
    std::sort(order, order + n, [](const Position& a, const Position& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      if (KeyLess(a.entry->first, b.entry->first)) return true;
      if (KeyLess(b.entry->first, a.entry->first)) return false;
      return a.entry < b.entry;
    });
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && order[i].prefix == order[i + 1].prefix &&
        order[i].entry->first == order[i + 1].entry->first) {
      continue;
    }
    m.entries_.push_back(std::move(*order[i].entry));
  }
  return m;
}

const DynamicValue* ValueMap::Find(std::string_view key) const {
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? nullptr : &entries_[it->second].second;
  }
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), key,
      [](const Entry& e, std::string_view k) { return KeyLess(e.first, k); });
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

DynamicValue* ValueMap::Find(std::string_view key) {
  return const_cast<DynamicValue*>(std::as_const(*this).Find(key));
}

void ValueMap::Insert(std::string key, DynamicValue value) {
  set_ = true;
  if (!index_) {
    if (entries_.empty() || KeyLess(entries_.back().first, key)) {
      entries_.emplace_back(std::move(key), std::move(value));
      return;
    }
    auto it = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const Entry& e, std::string_view k) { return KeyLess(e.first, k); });
    if (it->first == key) {
      it->second = std::move(value);
      return;
    }
    if (entries_.size() < kMaxShiftedEntries) {
      entries_.emplace(it, std::move(key), std::move(value));
      return;
    }
    BuildIndex();
  }
  auto [pos, added] = index_->try_emplace(key, entries_.size());
  if (!added) {
    entries_[pos->second].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

void ValueMap::BuildIndex() {
  index_ = std::make_unique<Index>();
  for (size_t i = 0; i < entries_.size(); ++i) {
    index_->emplace_hint(index_->end(), entries_[i].first, i);
  }
}

bool operator==(const ValueMap& a, const ValueMap& b) {
  return a.set_ == b.set_ && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace kestrum::request
