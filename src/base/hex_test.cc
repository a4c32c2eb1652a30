// Tests of the hexadecimal digit helpers.
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::base {
namespace {

// The cases probe both edges of each range: '/' and ':' flank the digits, '@' and '`' sit just
// below 'A' and 'a', 'g' and 'G' just above 'f' and 'F'. 0xb0 is a byte with the high bit set,
// negative as a signed char.
TEST(HexTest, DigitValue) {
  struct {
    char c;
    int want;
  } cases[] = {
      {'0', 0},  {'9', 9},   {'a', 10}, {'f', 15},
      {'A', 10}, {'F', 15},  {'g', -1}, {'G', -1},
      {'/', -1}, {':', -1},  {'@', -1}, {'`', -1},
      {' ', -1}, {'\0', -1}, {'x', -1}, {static_cast<char>(0xb0), -1},
  };
  for (const auto& c : cases) {
    // Printed as a number, because controls and high bytes do not show in the failure message.
    EXPECT_EQ(HexDigitValue(c.c), c.want) << static_cast<int>(c.c);
  }
}

TEST(HexTest, Encode) {
  struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"", ""},
      {"Az", "417a"},
      {std::string("\x00\x0f\x10\xff", 4), "000f10ff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.data), c.want) << c.want;
    // Starting from "%" checks that AppendHexByte appends rather than overwrites.
    std::string appended = "%";
    for (unsigned char b : c.data) AppendHexByte(appended, b);
    EXPECT_EQ(appended, "%" + c.want) << c.want;
  }
}

TEST(PercentDecodeTest, Table) {
  struct {
    std::string in;
    bool plus_is_space;
    size_t bad;
    std::string want;
  } cases[] = {
      {"a%20b%2Fc", false, std::string_view::npos, "a b/c"},
      {"a+b%2B", false, std::string_view::npos, "a+b+"},
      {"a+b%2B", true, std::string_view::npos, "a b+"},
      {"%00%ff%FF", true, std::string_view::npos, std::string("\0\xff\xff", 3)},
      {"ab%", true, 2, "ab"},
      {"ab%4", true, 2, "ab"},
      {"x%zz%41", false, 1, "x"},
      {"", false, std::string_view::npos, ""},
  };
  for (const auto& c : cases) {
    // Starting with "stale" checks that *out is cleared in every case, including on an error and
    // on empty input; "x%zz%41" stops at offset 1 and never decodes the valid %41.
    std::string out = "stale";
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space, &out), c.bad) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace kestrum::base
