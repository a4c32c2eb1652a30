// DynamicValue and ValueMap: the JSON-like values that headers, query and
// payload are made of.
#ifndef KESTRUM_REQUEST_VALUE_H_
#define KESTRUM_REQUEST_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "request/arena.h"

namespace kestrum::request {

class DynamicValue;

// The items of a list value: on the heap, or in the arena of the request
// that decoded them.
using DynamicList = std::vector<DynamicValue, ArenaAllocator<DynamicValue>>;

// A string-keyed map of values that is either set (zero or more entries) or
// unset (no entries; every lookup fails; renders as JSON null).
//
// The entries sit in one array sorted by key, which is what decoders build
// and what lookups and iteration read fastest. A large map that keeps
// receiving keys out of order gets a key index instead, so that Insert
// stays logarithmic whatever the order. A decoder may put the array into a
// request's arena; a copy of the map is always on the heap.
class ValueMap {
 public:
  using Entry = std::pair<std::string, DynamicValue>;

  // Entries in key order (byte order).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const;
    pointer operator->() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.flat_ == b.flat_ && a.pos_ == b.pos_;
    }

   private:
    friend class ValueMap;
    using IndexIterator =
        std::map<std::string, size_t, std::less<>>::const_iterator;

    const Entry* flat_ = nullptr;     // the entry, while there is no index
    IndexIterator pos_{};             // the index position, once there is
    const Entry* entries_ = nullptr;  // the entry array, once there is
  };

  ValueMap() noexcept;  // unset
  // Unset, with its entries to be kept in `arena` (the heap when null).
  explicit ValueMap(Arena* arena) noexcept;
  ValueMap(const ValueMap& other);
  ValueMap& operator=(const ValueMap& other);
  ValueMap(ValueMap&& other) noexcept;
  ValueMap& operator=(ValueMap&& other) noexcept;
  ~ValueMap();

  // A set map without entries.
  static ValueMap MakeSet() {
    ValueMap m;
    m.set_ = true;
    return m;
  }
  // A set map of the entries in [first, last), which are moved out and may
  // come in any order; of entries with the same key the last one counts.
  // The array goes into `arena` when one is given.
  static ValueMap MakeSet(Entry* first, Entry* last, Arena* arena = nullptr);

  bool is_set() const { return set_; }
  size_t size() const;
  bool empty() const;

  // The value under `key`, or null.
  const DynamicValue* Find(std::string_view key) const;
  DynamicValue* Find(std::string_view key);
  // Stores `value` under `key` (replacing it) and makes the map set.
  void Insert(std::string key, DynamicValue value);

  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  using Index = std::map<std::string, size_t, std::less<>>;

  void BuildIndex();

  // Sorted by key while index_ is null; in insertion order after.
  std::vector<Entry, ArenaAllocator<Entry>> entries_;
  std::unique_ptr<Index> index_;  // key -> position in entries_
  bool set_ = false;
};

// A value of exactly one of six kinds. Numbers keep their literal text
// (1.50, -0 and 1E+3 stay so), never a machine number.
//
// A decoder working for a request keeps texts and arrays in the request's
// arena (the *In factories, DynamicList and ValueMap with an arena): such a
// value, and anything it is moved into, must not outlive the arena. Copies
// own all their memory.
class DynamicValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kList, kMap };

  DynamicValue() noexcept {}  // null
  static DynamicValue Null() { return DynamicValue(); }
  static DynamicValue Bool(bool b) {
    DynamicValue v;
    v.kind_ = Kind::kBool;
    v.bool_ = b;
    return v;
  }
  static DynamicValue Number(std::string literal) {
    DynamicValue v;
    v.SetText(Kind::kNumber, std::move(literal));
    return v;
  }
  static DynamicValue String(std::string s) {
    DynamicValue v;
    v.SetText(Kind::kString, std::move(s));
    return v;
  }
  // A number or string whose text is copied into `arena`.
  static DynamicValue NumberIn(Arena& arena, std::string_view literal) {
    DynamicValue v;
    v.SetView(Kind::kNumber, arena.Copy(literal));
    return v;
  }
  static DynamicValue StringIn(Arena& arena, std::string_view s) {
    DynamicValue v;
    v.SetView(Kind::kString, arena.Copy(s));
    return v;
  }
  static DynamicValue List(DynamicList items) {
    DynamicValue v;
    new (&v.list_) DynamicList(std::move(items));
    v.kind_ = Kind::kList;
    return v;
  }
  static DynamicValue Map(ValueMap map) {
    DynamicValue v;
    new (&v.map_) ValueMap(std::move(map));
    v.kind_ = Kind::kMap;
    return v;
  }

  DynamicValue(const DynamicValue& other);
  DynamicValue& operator=(const DynamicValue& other);
  DynamicValue(DynamicValue&& other) noexcept { MoveFrom(other); }
  DynamicValue& operator=(DynamicValue&& other) noexcept;
  ~DynamicValue() {
    if (kind_ >= Kind::kNumber) Destroy();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // Valid for kBool.
  bool boolean() const { return bool_; }
  // The number's literal text (kNumber) or the string (kString); empty for
  // the other kinds. The mutable form is valid for kNumber and kString; a
  // text in an arena is first copied into the value's own string.
  std::string_view text() const {
    if (!IsText()) return {};
    return view_text_ ? view_ : std::string_view(text_);
  }
  std::string& text() {
    if (view_text_) OwnText();
    return text_;
  }
  // The elements of a kList; empty for the other kinds. The mutable form is
  // valid for kList.
  const DynamicList& list() const {
    return kind_ == Kind::kList ? list_ : Empty().list_;
  }
  DynamicList& list() { return list_; }
  // The map of a kMap; an unset map for the other kinds. The mutable form
  // is valid for kMap.
  const ValueMap& map() const {
    return kind_ == Kind::kMap ? map_ : Empty().map_;
  }
  ValueMap& map() { return map_; }

  friend bool operator==(const DynamicValue& a, const DynamicValue& b);

 private:
  // One empty value of each kind, for the const accessors.
  struct Empties {
    DynamicList list_;
    ValueMap map_;
  };
  static const Empties& Empty();

  bool IsText() const {
    return kind_ == Kind::kNumber || kind_ == Kind::kString;
  }
  void SetText(Kind kind, std::string&& s) {
    new (&text_) std::string(std::move(s));
    kind_ = kind;
  }
  void SetView(Kind kind, std::string_view s) {
    new (&view_) std::string_view(s);
    view_text_ = true;
    kind_ = kind;
  }
  void OwnText();
  void MoveFrom(DynamicValue& other) noexcept;
  DynamicValue& MoveAssignOverValue(DynamicValue& other) noexcept;
  void Destroy() noexcept;
  void DestroyContainer() noexcept;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  // For kNumber and kString: the text is view_ (in an arena), not text_.
  bool view_text_ = false;
  // The member that kind_ names is alive; null and kBool use none.
  union {
    std::string text_;
    std::string_view view_;
    DynamicList list_;
    ValueMap map_;
  };
};

// Inline definitions that need both classes complete.

inline ValueMap::ValueMap() noexcept = default;
inline ValueMap::ValueMap(Arena* arena) noexcept
    : entries_(ArenaAllocator<Entry>(arena)) {}
inline ValueMap::ValueMap(ValueMap&& other) noexcept = default;
inline ValueMap& ValueMap::operator=(ValueMap&& other) noexcept = default;
inline ValueMap::~ValueMap() = default;

inline size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }

inline ValueMap::const_iterator::reference ValueMap::const_iterator::operator*()
    const {
  return entries_ != nullptr ? entries_[pos_->second] : *flat_;
}

inline ValueMap::const_iterator::pointer ValueMap::const_iterator::operator->()
    const {
  return &**this;
}

inline ValueMap::const_iterator& ValueMap::const_iterator::operator++() {
  if (entries_ != nullptr) {
    ++pos_;
  } else {
    ++flat_;
  }
  return *this;
}

inline ValueMap::const_iterator ValueMap::begin() const {
  const_iterator it;
  if (index_) {
    it.entries_ = entries_.data();
    it.pos_ = index_->begin();
  } else {
    it.flat_ = entries_.data();
  }
  return it;
}

inline ValueMap::const_iterator ValueMap::end() const {
  const_iterator it;
  if (index_) {
    it.entries_ = entries_.data();
    it.pos_ = index_->end();
  } else {
    it.flat_ = entries_.data() + entries_.size();
  }
  return it;
}

// GCC cannot tell that only the member named by kind_ is read, and warns
// about the others where a value's kind is known at the call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
inline void DynamicValue::Destroy() noexcept {
  if (IsText()) {
    if (!view_text_) text_.~basic_string();
  } else {
    DestroyContainer();
  }
}

inline void DynamicValue::MoveFrom(DynamicValue& other) noexcept {
  switch (other.kind_) {
    case Kind::kNull:
    case Kind::kBool:
      break;
    case Kind::kNumber:
    case Kind::kString:
      if (other.view_text_) {
        new (&view_) std::string_view(other.view_);
      } else {
        new (&text_) std::string(std::move(other.text_));
      }
      break;
    case Kind::kList:
      new (&list_) DynamicList(std::move(other.list_));
      break;
    case Kind::kMap:
      new (&map_) ValueMap(std::move(other.map_));
      break;
  }
  kind_ = other.kind_;
  bool_ = other.bool_;
  view_text_ = other.view_text_;
}

inline DynamicValue& DynamicValue::operator=(DynamicValue&& other) noexcept {
  // Nothing to let go of first: the common case of filling a null value.
  if (kind_ < Kind::kNumber && this != &other) {
    MoveFrom(other);
    return *this;
  }
  return MoveAssignOverValue(other);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_VALUE_H_
