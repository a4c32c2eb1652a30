// Tests of DynamicValue and ValueMap.
#include "request/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::request {
namespace {

DynamicValue Str(std::string s) { return DynamicValue::String(std::move(s)); }

// The entries of `m` as key=value lines, in iteration order.
std::string Dump(const ValueMap& m) {
  std::string out;
  for (const auto& [key, value] : m) out += key + "=" + std::string(value.text()) + "\n";
  return out;
}

std::string Dump(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [key, value] : m) out += key + "=" + value + "\n";
  return out;
}

// Inserts keys in several orders, past the size where out-of-order keys
// stop being shifted into place, and checks iteration, lookups, copies and
// equality against std::map after every step.
TEST(ValueMapTest, InsertMatchesStdMap) {
  enum class Order { kRising, kFalling, kShuffled };
  struct {
    Order order;
    int keys;
  } cases[] = {
      {Order::kRising, 150},
      {Order::kFalling, 150},
      {Order::kShuffled, 20},
      {Order::kShuffled, 150},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (int i = 0; i < c.keys; ++i) {
      // Long keys as well as short, and a byte above 0x7F for byte order.
      std::string k = (i % 7 == 0 ? "long-key-past-the-small-buffer-" : "") +
                      std::to_string(i) + (i % 5 == 0 ? "\xC3\xA9" : "");
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    if (c.order == Order::kFalling) std::reverse(keys.begin(), keys.end());
    if (c.order == Order::kShuffled)
      std::shuffle(keys.begin(), keys.end(), rng);
    // Every key twice: the second insert replaces the value.
    std::vector<std::string> inserts = keys;
    inserts.insert(inserts.end(), keys.begin(), keys.begin() + c.keys / 2);
    ValueMap m;
    std::map<std::string, std::string> want;
    for (size_t i = 0; i < inserts.size(); ++i) {
      const std::string value = std::to_string(i);
      m.Insert(inserts[i], Str(value));
      want[inserts[i]] = value;
      ASSERT_EQ(m.size(), want.size()) << i;
    }
    const std::string label = std::to_string(static_cast<int>(c.order)) + "/" +
                              std::to_string(c.keys);
    EXPECT_EQ(Dump(m), Dump(want)) << label;
    for (const auto& [key, value] : want) {
      const DynamicValue* found = m.Find(key);
      ASSERT_NE(found, nullptr) << label << " " << key;
      EXPECT_EQ(found->text(), value) << label << " " << key;
    }
    EXPECT_EQ(m.Find("absent"), nullptr) << label;
    EXPECT_EQ(m.Find(""), nullptr) << label;
    // A copy is equal, also to a map built in key order.
    ValueMap copy = m;
    EXPECT_TRUE(copy == m) << label;
    ValueMap sorted = ValueMap::MakeSet();
    for (const auto& [key, value] : want) sorted.Insert(key, Str(value));
    EXPECT_TRUE(sorted == m) << label;
    EXPECT_TRUE(m == sorted) << label;
    copy.Insert(want.begin()->first, Str("changed"));
    EXPECT_FALSE(copy == m) << label;
    // Replacing through Find writes to the entry that iteration shows.
    *m.Find(want.begin()->first) = Str("changed");
    EXPECT_TRUE(copy == m) << label;
  }
}

TEST(ValueMapTest, MakeSetFromEntries) {
  struct {
    std::vector<std::pair<std::string, std::string>> input;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"a", "1"}, {"b", "2"}}, "a=1\nb=2\n"},
      {{{"b", "1"}, {"a", "2"}, {"b", "3"}}, "a=2\nb=3\n"},
      {{{"x", "1"}, {"x", "2"}, {"x", "3"}}, "x=3\n"},
      {{{"\xC3\xA9", "1"}, {"Z", "2"}, {"", "3"}, {"a", "4"}},
       "=3\nZ=2\na=4\n\xC3\xA9=1\n"},
  };
  for (const auto& c : cases) {
    std::vector<ValueMap::Entry> entries;
    for (const auto& [k, v] : c.input) entries.emplace_back(k, Str(v));
    ValueMap m =
        ValueMap::MakeSet(entries.data(), entries.data() + entries.size());
    EXPECT_TRUE(m.is_set()) << c.want;
    EXPECT_EQ(Dump(m), c.want);
  }
  // Many entries, falling, each key twice.
  std::vector<ValueMap::Entry> entries;
  std::map<std::string, std::string> want;
  for (int i = 99; i >= 0; --i) {
    for (int pass = 0; pass < 2; ++pass) {
      std::string key = "k" + std::to_string(i);
      std::string value = std::to_string(i) + "/" + std::to_string(pass);
      entries.emplace_back(key, Str(value));
      want[key] = value;
    }
  }
  ValueMap m =
      ValueMap::MakeSet(entries.data(), entries.data() + entries.size());
  EXPECT_EQ(Dump(m), Dump(want));
}

TEST(DynamicValueTest, KindsCopiesAndMoves) {
  ValueMap inner = ValueMap::MakeSet();
  inner.Insert("k", Str("v"));
  const DynamicValue values[] = {
      DynamicValue::Null(),
      DynamicValue::Bool(true),
      DynamicValue::Number("1.50"),
      Str("a string longer than the small string buffer"),
      DynamicValue::List({Str("x"), DynamicValue::Number("2")}),
      DynamicValue::Map(inner),
  };
  for (const DynamicValue& v : values) {
    const auto kind = static_cast<int>(v.kind());
    // The const views of the other kinds are empty.
    if (v.kind() != DynamicValue::Kind::kString &&
        v.kind() != DynamicValue::Kind::kNumber) {
      EXPECT_EQ(v.text(), "") << kind;
    }
    if (v.kind() != DynamicValue::Kind::kList) {
      EXPECT_TRUE(v.list().empty()) << kind;
    }
    if (v.kind() != DynamicValue::Kind::kMap) {
      EXPECT_FALSE(v.map().is_set()) << kind;
    }
    DynamicValue copy = v;
    EXPECT_TRUE(copy == v) << kind;
    DynamicValue moved = std::move(copy);
    EXPECT_TRUE(moved == v) << kind;
    // Assignment over every other kind.
    for (const DynamicValue& other : values) {
      DynamicValue target = other;
      target = v;
      EXPECT_TRUE(target == v) << kind;
      DynamicValue source = v;
      target = other;
      target = std::move(source);
      EXPECT_TRUE(target == v) << kind;
    }
  }
  // A copy is deep.
  DynamicValue map = DynamicValue::Map(inner);
  DynamicValue copy = map;
  copy.map().Find("k")->text() = "changed";
  EXPECT_EQ(map.map().Find("k")->text(), "v");
  // A value can take the place of its own container.
  DynamicValue list =
      DynamicValue::List({DynamicValue::List({Str("deep"), Str("er")})});
  list = std::move(list.list()[0]);
  EXPECT_TRUE(list == DynamicValue::List({Str("deep"), Str("er")}));
  map = std::move(*map.map().Find("k"));
  EXPECT_TRUE(map == Str("v"));
}

// Values in an arena equal the same values on the heap. A copy owns all
// its texts and arrays, so it outlives the arena; a move keeps pointing
// into it; changing an arena text gives the value a string of its own.
TEST(DynamicValueTest, ArenaValuesAndTheirCopies) {
  const std::string text = "a text longer than the short string buffer";
  auto build = [&](Arena* arena) {
    auto str = [&](std::string_view s) {
      return arena != nullptr ? DynamicValue::StringIn(*arena, s)
                              : DynamicValue::String(std::string(s));
    };
    DynamicList list{ArenaAllocator<DynamicValue>(arena)};
    list.push_back(str(text));
    list.push_back(arena != nullptr ? DynamicValue::NumberIn(*arena, "1.50")
                                    : DynamicValue::Number("1.50"));
    ValueMap::Entry entries[] = {{"z", str("last")}, {"list", {}}};
    entries[1].second = DynamicValue::List(std::move(list));
    return DynamicValue::Map(ValueMap::MakeSet(
        std::begin(entries), std::end(entries), arena));
  };
  const DynamicValue heap = build(nullptr);
  DynamicValue copied;
  DynamicValue assigned = Str("before");
  DynamicValue changed;
  {
    Arena arena;
    DynamicValue v = build(&arena);
    EXPECT_TRUE(v == heap);
    const DynamicValue& item = v.map().Find("list")->list()[0];
    EXPECT_EQ(item.text(), text);

    copied = DynamicValue(v);
    assigned = v;
    const DynamicValue& copied_item = copied.map().Find("list")->list()[0];
    EXPECT_NE(copied_item.text().data(), item.text().data());
    EXPECT_EQ(copied.map().Find("list")->list().get_allocator().arena(),
              nullptr);

    DynamicValue moved = std::move(v);
    const DynamicValue& moved_item = moved.map().Find("list")->list()[0];
    EXPECT_EQ(moved_item.text().data(), item.text().data());

    changed = std::move(moved.map().Find("list")->list()[0]);
    const char* in_arena = std::as_const(changed).text().data();
    changed.text() += "!";
    EXPECT_NE(std::as_const(changed).text().data(), in_arena);
    EXPECT_EQ(std::string_view(in_arena, text.size()), text);
  }
  EXPECT_TRUE(copied == heap);
  EXPECT_TRUE(assigned == heap);
  EXPECT_EQ(changed.text(), text + "!");
}

}  // namespace
}  // namespace kestrum::request
