// Tests of the temporary files made for commands.
#include "exec/temp_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/scratch_dir.h"

namespace kestrum::exec {
namespace {

namespace fs = std::filesystem;

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  base::ScratchDir scratch_;
  const std::string& dir_ = scratch_.path();
};

TEST_F(TempFileTest, NulByteInTheNameIsRefused) {
  // Taken up to the byte, the name would make a file other than the one
  // reported; nothing may be created at all.
  const std::string& dir = dir_;
  struct {
    std::string dir, pattern, error;
  } cases[] = {
      {dir, std::string("G\0H", 3), "createtemp: pattern holds a NUL byte"},
      {dir + std::string("\0/x", 3), "G",
       "createtemp: directory holds a NUL byte"},
  };
  for (const auto& c : cases) {
    base::Result<base::TempFile> f = CreateTempFile(c.dir, c.pattern);
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_EQ(f.error().message(), c.error);
    EXPECT_TRUE(fs::is_empty(dir)) << c.error;
  }
}

}  // namespace
}  // namespace kestrum::exec
