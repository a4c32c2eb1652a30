// Runs every stored fuzz input through its target: the seed corpora, and
// the inputs that once made a target fail (fuzz/regressions/<target>/).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "fuzz/targets.h"

namespace kestrum::fuzz {
namespace {

namespace fs = std::filesystem;

// Lists the directories to read for `target`: its seed corpus, then its stored regressions, plus
// the malformed-request fixtures for the "http" target only. A directory that does not exist is
// still listed; the test skips it.
std::vector<fs::path> InputDirs(std::string_view target) {
  fs::path root = KESTRUM_SOURCE_DIR;
  std::vector<fs::path> dirs = {root / "fuzz" / "corpus" / target,
                                root / "fuzz" / "regressions" / target};
  if (target == "http") {
    dirs.push_back(root / "tests" / "fixtures" / "malformed_http");
  }
  return dirs;
}

// Saves the log output and TMPDIR before each target runs and restores them after it, so a change
// made during one run does not carry into the next parameter's test.
class StoredFuzzInputs : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    saved_log_ = base::log::Output();
    // An unset TMPDIR leaves the optional empty, so TearDown unsets the variable instead of
    // setting it to an empty string.
    if (const char* tmp = getenv("TMPDIR")) saved_tmpdir_ = tmp;
    // Runs after the values are saved, so TearDown restores the values from before Initialize.
    Initialize();
  }
  void TearDown() override {
    base::log::SetOutput(saved_log_);
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::shared_ptr<base::Sink> saved_log_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_P(StoredFuzzInputs, RunWithoutFault) {
  const Target* target = FindTarget(GetParam());
  ASSERT_NE(target, nullptr);
  int inputs = 0;
  for (const fs::path& dir : InputDirs(target->name)) {
    // Missing directories are skipped quietly; the count check at the end catches a target for
    // which none exist or all are empty.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      // Puts the input's path into any failure reported while this input runs.
      SCOPED_TRACE(entry.path().string());
      target->run(data.str());  // a fault traps or trips a sanitizer
      ++inputs;
    }
  }
  // A target without stored inputs would pass without running anything.
  EXPECT_GT(inputs, 0) << "no stored inputs for " << target->name;
}

std::vector<std::string_view> TargetNames() {
  std::vector<std::string_view> names;
  for (const Target& t : Targets()) names.push_back(t.name);
  return names;
}

// One test per registered target, named after it.
INSTANTIATE_TEST_SUITE_P(
    Targets, StoredFuzzInputs, testing::ValuesIn(TargetNames()),
    [](const testing::TestParamInfo<std::string_view>& info) {
      return std::string(info.param);
    });

}  // namespace
}  // namespace kestrum::fuzz
