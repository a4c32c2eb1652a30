// The fixture of the hooks-file tests: files written to a scratch directory
// and loaded.
#ifndef KESTRUM_HOOK_HOOKS_FILE_TEST_FIXTURE_H_
#define KESTRUM_HOOK_HOOKS_FILE_TEST_FIXTURE_H_

#include "hook/hooks_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "hook/hook.h"

namespace kestrum::hook {

inline bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class HooksFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kestrum-hooks-XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(std::string_view name, std::string_view text) {
    std::string path = dir_ + "/" + std::string(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Writes `text` to a file and loads it into `hooks`.
  base::Error Load(std::string_view text, Hooks& hooks) {
    return hooks.LoadFromFile(Write("hooks.yaml", text), false);
  }

  std::string dir_;
};

}  // namespace kestrum::hook

#endif  // KESTRUM_HOOK_HOOKS_FILE_TEST_FIXTURE_H_
