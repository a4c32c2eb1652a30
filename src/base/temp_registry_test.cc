// Tests of the registry of live temporary files.
#include "base/temp_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scratch_dir.h"

namespace kestrum::base {
namespace {

namespace fs = std::filesystem;

class TempRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Creates `name` in the scratch directory exclusively through `registry`.
  int Make(TempRegistry& registry, const std::string& name) {
    std::string path = dir_ + "/" + name;
    // O_EXCL makes a name that is already taken fail with -EEXIST instead of reusing a file the
    // registry did not make.
    return registry.Create(path, [](std::string& p) {
      return open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    });
  }
  // Returns names only, in directory order. Callers compare against empty or single-element
  // vectors, so the order never matters.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  base::ScratchDir scratch_;
  const std::string& dir_ = scratch_.path();
};

TEST_F(TempRegistryTest, RemoveDeletesAndForgets) {
  TempRegistry registry;
  int fd = Make(registry, "a");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(registry.Remove(dir_ + "/a"), 0);
  EXPECT_TRUE(List().empty());
  // Remove still calls unlink for an unregistered path, so the second call reports ENOENT rather
  // than 0.
  EXPECT_EQ(registry.Remove(dir_ + "/a"), ENOENT);
  // A file made later under the forgotten name is not the registry's.
  std::ofstream(dir_ + "/a") << "someone else's";
  // RemoveAll unlinks only registered paths, so the file later written at the forgotten name
  // survives.
  registry.RemoveAll();
  EXPECT_EQ(List(), std::vector<std::string>{"a"});
}

TEST_F(TempRegistryTest, FailedCreateRegistersNothing) {
  TempRegistry registry;
  std::ofstream(dir_ + "/taken") << "not ours";
  // Create returns minus errno, and on failure it inserts nothing, so the sweep below leaves the
  // existing file alone.
  EXPECT_EQ(Make(registry, "taken"), -EEXIST);
  registry.RemoveAll();
  EXPECT_EQ(List(), std::vector<std::string>{"taken"});
}

TEST_F(TempRegistryTest, NameCompletedByCreateIsTheOneSwept) {
  TempRegistry registry;
  std::string path = dir_ + "/multipart-XXXXXX";
  int fd = registry.Create(
      path, [](std::string& p) { return mkostemp(p.data(), O_CLOEXEC); });
  ASSERT_GE(fd, 0);
  close(fd);
  // The lambda completed the caller's own string, so the name seen here is the one registered and
  // then swept.
  EXPECT_NE(path, dir_ + "/multipart-XXXXXX");
  ASSERT_TRUE(fs::exists(path));
  registry.RemoveAll();
  EXPECT_TRUE(List().empty());
}

TEST_F(TempRegistryTest, SweepRemovesLiveFilesAndRefusesNewOnes) {
  TempRegistry registry;
  for (const char* name : {"one", "two", "three"}) {
    int fd = Make(registry, name);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  EXPECT_EQ(registry.Remove(dir_ + "/two"), 0);
  std::ofstream(dir_ + "/unrelated") << "x";
  registry.RemoveAll();
  // "two" was already removed, "one" and "three" are swept, and "unrelated" was never registered.
  EXPECT_EQ(List(), std::vector<std::string>{"unrelated"});

  bool called = false;
  std::string path = dir_ + "/late";
  // Once RemoveAll has run, Create returns -ECANCELED before calling the lambda, so called stays
  // false.
  EXPECT_EQ(registry.Create(path,
                            [&](std::string&) {
                              called = true;
                              return -1;
                            }),
            -ECANCELED);
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempRegistryTest, ConcurrentMakersLeaveNothingAfterTheSweep) {
  // Makers create files as fast as they can, deleting every other one,
  // until the registry refuses them; whatever they held at the sweep must
  // be gone, and nothing may appear after it.
  TempRegistry registry;
  constexpr int kMakers = 4;
  constexpr int kMaxFiles = 20000;  // bounds a maker the sweep never stops
  std::atomic<int> made{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> makers;
  for (int t = 0; t < kMakers; ++t) {
    makers.emplace_back([&, t] {
      for (int i = 0; i < kMaxFiles; ++i) {
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        int fd = Make(registry, name);
        // -ECANCELED is the only result that ends a maker early; any other failure just moves on
        // to the next name.
        if (fd == -ECANCELED) {
          ++refused;
          return;
        }
        if (fd < 0) continue;
        close(fd);
        ++made;
        // Even-numbered files are deleted at once, so the sweep meets a mix of removed and live
        // paths.
        if (i % 2 == 0) registry.Remove(dir_ + "/" + name);
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits until 200 files exist, or at most 5 seconds, so that the sweep lands while the makers
  // are still busy.
  while (made.load() < 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  registry.RemoveAll();
  for (std::thread& t : makers) t.join();
  // The count equals kMakers only if every maker was refused, meaning none used up all its names
  // before the sweep.
  EXPECT_EQ(refused.load(), kMakers);
  EXPECT_TRUE(List().empty()) << List().size() << " files left";
}

}  // namespace
}  // namespace kestrum::base
