#include "base/grow_string.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrum::base {
namespace {

TEST(GrowForOverwriteTest, KeepsWhatWasThereAndResizesBothWays) {
  std::string s = "payload";
  GrowForOverwrite(s, 1 << 20);
  ASSERT_EQ(s.size(), size_t{1} << 20);
  EXPECT_EQ(s.substr(0, 7), "payload");
  // The new room is written through data(), as a read would.
  s.replace(7, 3, "!!!");
  GrowForOverwrite(s, 10);
  EXPECT_EQ(s, "payload!!!");
  EXPECT_EQ(s.c_str()[10], '\0');
  GrowForOverwrite(s, 0);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace kestrum::base
