// Tests of the loaded-hooks registry.
#include "hook/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::hook {
namespace {

// A list of hooks with the given IDs; every hook's command and message
// both hold `version`, so a mixture of two versions would show.
Registry::HooksPtr MakeList(std::initializer_list<const char*> ids,
                            const std::string& version = "v1") {
  // Built mutable, then returned as a pointer to const; each Hook is copied into the list.
  auto hooks = std::make_shared<Hooks>();
  for (const char* id : ids) {
    Hook h;
    h.ID = id;
    h.ExecuteCommand = version;
    h.ResponseMessage = version;
    hooks->list().push_back(h);
  }
  return hooks;
}

TEST(RegistryTest, LookupsAndCount) {
  Registry registry;
  EXPECT_EQ(registry.lenLoadedHooks(), 0u);
  EXPECT_EQ(registry.matchLoadedHook("a"), nullptr);
  {
    // Holds the exclusive lock until the block ends; the shared-lock calls below must run after
    // that.
    auto locked = registry.Lock();
    locked.Install("one.json", MakeList({"a", "b"}, "one"));
    locked.Install("two.yaml", MakeList({"c", "d", "e"}, "two"));
    EXPECT_EQ(locked.lenLoadedHooks(), 5u);
    ASSERT_NE(locked.matchLoadedHook("d"), nullptr);
    EXPECT_TRUE(locked.Has("one.json"));
    // Paths match exactly: a trailing space makes a different path.
    EXPECT_FALSE(locked.Has("one.json "));
    EXPECT_EQ(locked.Get("two.yaml")->size(), 3u);
    // A missing path yields an empty list, never null.
    ASSERT_NE(locked.Get("missing.json"), nullptr);
    EXPECT_EQ(locked.Get("missing.json")->size(), 0u);
    locked.files() = {"one.json", "two.yaml"};
  }
  EXPECT_EQ(registry.lenLoadedHooks(), 5u);
  EXPECT_EQ(registry.Files(),
            (std::vector<std::string>{"one.json", "two.yaml"}));
  std::vector<std::string> ids = registry.HookIDs();
  // HookIDs promises no order, so the IDs are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  struct {
    std::string_view id;
    const char* want;  // the version of the file holding it, or null
  } cases[] = {
      {"a", "one"}, {"b", "one"}, {"e", "two"}, {"E", nullptr}, {"", nullptr},
  };
  // Lookups are case-sensitive: "E" finds nothing, and neither does the empty ID.
  for (const auto& c : cases) {
    auto h = registry.matchLoadedHook(c.id);
    if (c.want == nullptr) {
      EXPECT_EQ(h, nullptr) << c.id;
    } else {
      ASSERT_NE(h, nullptr) << c.id;
      EXPECT_EQ(h->ExecuteCommand, c.want) << c.id;
    }
  }

  // This second exclusive lock is held to the end of the test, so only Locked methods may follow.
  auto locked = registry.Lock();
  locked.Erase("one.json");
  locked.Erase("never-loaded.json");
  EXPECT_EQ(locked.lenLoadedHooks(), 3u);
  EXPECT_EQ(locked.matchLoadedHook("a"), nullptr);
  // Installing null keeps the entry with an empty list, so Has stays true while the count drops to
  // 0.
  locked.Install("two.yaml", nullptr);
  EXPECT_EQ(locked.lenLoadedHooks(), 0u);
  EXPECT_TRUE(locked.Has("two.yaml"));
}

TEST(RegistryTest, HookOutlivesItsList) {
  Registry registry;
  registry.Lock().Install("h.json", MakeList({"a", "b"}, "old"));
  // Taken from the first list before that list is replaced.
  std::shared_ptr<const Hook> replaced = registry.matchLoadedHook("b");
  std::shared_ptr<const Hook> erased;
  ASSERT_NE(replaced, nullptr);

  registry.Lock().Install("h.json", MakeList({"b"}, "new"));
  // Taken from the replacing list before it is erased.
  erased = registry.matchLoadedHook("b");
  ASSERT_NE(erased, nullptr);
  EXPECT_EQ(erased->ExecuteCommand, "new");
  registry.Lock().Erase("h.json");
  EXPECT_EQ(registry.matchLoadedHook("b"), nullptr);

  // The registry holds neither list any more; the hooks keep them alive.
  EXPECT_EQ(replaced->ID, "b");
  EXPECT_EQ(replaced->ExecuteCommand, "old");
  EXPECT_EQ(erased->ExecuteCommand, "new");
  // The aliasing pointer shares ownership of the old list, and `replaced` is now that list's only
  // owner.
  EXPECT_EQ(replaced.use_count(), 1);
}

// Two writers swap lists in exclusive steps while three readers check, under shared locks, that
// they never see a half-done change.
TEST(RegistryTest, ReadersSeeWholeListsWhileWritersSwap) {
  Registry registry;
  {
    auto locked = registry.Lock();
    locked.Install("a.json", MakeList({"a1", "a2"}, "0"));
    locked.Install("b.json", MakeList({"b1", "b2", "b3"}, "0"));
  }
  constexpr int kRounds = 300;
  std::atomic<bool> failed{false};
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kRounds; ++i) {
        std::string version = std::to_string(w) + "-" + std::to_string(i);
        // One Locked object per round makes each round a single exclusive step.
        auto locked = registry.Lock();
        // Replace one list and move the other through erase and install,
        // as a reload does, all in one exclusive step.
        if (locked.matchLoadedHook("a1") == nullptr) failed = true;
        locked.Install("a.json", MakeList({"a1", "a2"}, version));
        auto b = locked.Get("b.json");
        locked.Erase("b.json");
        // The three-hook list is erased and reinstalled. A reader that saw the gap between Erase
        // and Install would count 3 hooks, not 5.
        locked.Install("b.json", b->size() == 3
                                     ? MakeList({"b1", "b2", "b3"}, version)
                                     : b);
        locked.files() = {"a.json", "b.json", version};
      }
      ++writers_done;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      std::vector<std::shared_ptr<const Hook>> held;
      while (writers_done.load() < 2) {
        // The count is five at every moment, since each writer's erase and reinstall happen under
        // one exclusive lock.
        if (registry.lenLoadedHooks() != 5) failed = true;
        for (const char* id : {"a1", "b3"}) {
          auto h = registry.matchLoadedHook(id);
          // Command and message of one hook carry one version, so a mismatch would show a hook
          // mixed from two lists.
          if (h == nullptr || h->ExecuteCommand != h->ResponseMessage) {
            failed = true;
          } else {
            held.push_back(std::move(h));
          }
        }
        // Files is empty until a writer first sets it and holds three entries after that; each
        // call takes the lock anew.
        if (registry.Files().size() != 3 && registry.Files().size() != 0) {
          failed = true;
        }
        // Bounds memory while still keeping some hooks across many swaps.
        if (held.size() > 64) held.clear();
        std::this_thread::yield();
      }
      // Hooks held across many swaps are still whole.
      for (const auto& h : held) {
        // These hooks may come from lists the registry replaced long ago.
        if (h->ExecuteCommand != h->ResponseMessage) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(registry.lenLoadedHooks(), 5u);
}

}  // namespace
}  // namespace kestrum::hook
