// Tests of the text helpers.
#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"

namespace kestrum::base {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Table-driven checks of the text helpers, one test per group: trimming, ASCII case, Split, Fields
// and Join, ParseInt64 values and errors, ParseBool, FormatFloatShortest at the default exponent
// limit of 21, UTF-8 validation, decoding with re-encoding, and IsPrintRune. Failures stream the
// input, quoted through Quote for UTF-8 rows, so the failing row is named.
TEST(TrimTest, Table) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rab c\r\n "), "ab c");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // ASCII white space only
  EXPECT_EQ(TrimLeft("xxaxbxx", "x"), "axbxx");
  EXPECT_EQ(TrimRight("xxaxbxx", "x"), "xxaxb");
  EXPECT_EQ(Trim("/.a/b./", "./"), "a/b");
  EXPECT_EQ(Trim("///", "/"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

// Non-ASCII bytes pass through both mappings unchanged, and EqualFoldASCII keeps "\xc3\xa9" and
// "\xc3\x89" apart because only A-Z and a-z fold.
TEST(CaseTest, ASCIIOnly) {
  EXPECT_EQ(ToLowerASCII("MiXeD-123 \xc3\x89"), "mixed-123 \xc3\x89");
  EXPECT_EQ(ToUpperASCII("MiXeD-123 \xc3\xa9"), "MIXED-123 \xc3\xa9");
  EXPECT_TRUE(EqualFoldASCII("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));
}

// "a:::b" by "::" splits at the first colon pair and leaves ":b"; an empty text gives {""} with a
// separator but no pieces with an empty one.
TEST(SplitTest, Table) {
  struct {
    std::string s;
    std::string sep;
    std::vector<std::string> want;
  } cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"a:::b", "::", {"a", ":b"}},
      {"h\xc3\xa9!", "", {"h", "\xc3\xa9", "!"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s << " by " << c.sep;
  }
}

// Fields drops white space entirely, so space-only input gives no fields, while Join keeps empty
// pieces: two empty strings join to ",".
TEST(FieldsJoinTest, Table) {
  EXPECT_THAT(Fields("  a b\t\tc\n"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Fields(" \r\n "), ElementsAre());
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"", ""}, ","), ",");
}

// Both octal spellings give 15 for 17; "00" loses its 0 prefix and parses the second 0 as zero;
// the last four rows sit exactly on the int64 limits.
TEST(ParseInt64Test, Values) {
  struct {
    std::string input;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B11", 3},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"-017", -15},
      {"00", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseInt64(c.input);
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

// "08" fails since 8 is not below base 8, "0x" is read as octal "x", and underscores or
// surrounding spaces are rejected. The range rows are one past each limit: 2^63 (decimal and hex)
// and -2^63-1.
TEST(ParseInt64Test, Errors) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {"0x", "parse error"},
      {"0xg", "parse error"},
      {"0b2", "parse error"},
      {"08", "parse error"},
      {"1_000", "parse error"},
      {"0x_1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.5", "parse error"},
      {"abc", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseInt64(c.input);
    ASSERT_FALSE(got.ok()) << c.input << " gave " << *got;
    EXPECT_EQ(got.error().kind(), ErrorKind::kGeneric) << c.input;
    EXPECT_EQ(got.error().message(), c.want) << c.input;
  }
}

// Only the six listed spellings per value are accepted; mixed case such as "tRUE", padding and
// other words fail.
TEST(ParseBoolTest, Table) {
  for (std::string s : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> got = ParseBool(s);
    ASSERT_TRUE(got.ok()) << s;
    EXPECT_TRUE(*got) << s;
  }
  for (std::string s : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> got = ParseBool(s);
    ASSERT_TRUE(got.ok()) << s;
    EXPECT_FALSE(*got) << s;
  }
  for (std::string s : {"", "yes", "tRUE", "2", " true", "on"}) {
    Result<bool> got = ParseBool(s);
    ASSERT_FALSE(got.ok()) << s;
    EXPECT_EQ(got.error().message(), "parse error") << s;
  }
}

// The rows bracket both switch points: 1e20 versus 1e21 against the limit 21, and 0.0001 versus
// 0.00001 against exponent -4. A float holds 123456789 as 123456792, whose shortest digits
// "12345679" at exponent 8 are padded to "123456790".
TEST(FormatFloatShortestTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double v;
    int bits;
    std::string want;
  } cases[] = {
      {1.5, 64, "1.5"},
      {-2.5, 64, "-2.5"},
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {100, 64, "100"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.234e30, 64, "1.234e+30"},
      {1e100, 64, "1e+100"},
      {0.0001, 64, "0.0001"},
      {0.00012, 64, "0.00012"},
      {0.00001, 64, "1e-05"},
      {1.5e-7, 64, "1.5e-07"},
      {5e-324, 64, "5e-324"},
      {std::numeric_limits<double>::max(), 64, "1.7976931348623157e+308"},
      {0.1 + 0.2, 64, "0.30000000000000004"},
      {123.456, 64, "123.456"},
      // Single precision: the float nearest 0.1 reads back from "0.1".
      {static_cast<float>(0.1), 32, "0.1"},
      {static_cast<float>(0.1), 64, "0.10000000149011612"},
      {static_cast<float>(123456789), 32, "123456790"},
      {static_cast<float>(3.4e38), 32, "3.4e+38"},
      {std::nan(""), 64, "NaN"},
      {inf, 32, "+Inf"},
      {-inf, 64, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatShortest(c.v, c.bits), c.want)
        << c.want << " (" << c.bits << " bits)";
  }
}

// Each invalid row hits one check in DecodeRune: a lead byte outside the accepted ranges, a
// missing or non-continuation byte, or a second byte below 0xA0 after 0xE0, above 0x9F after 0xED,
// or above 0x8F after 0xF4.
TEST(UTF8Test, ValidUTF8) {
  struct {
    std::string input;
    bool want;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"h\xc3\xa9", true},
      {"\xe4\xb8\xad", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc3(", false},             // bad continuation
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.input), c.want) << Quote(c.input);
  }
}

// A real U+FFFD decodes with width 3 while a cut-short sequence gives width 1. Re-encoding is
// checked only for multi-byte rows.
TEST(UTF8Test, DecodeEncodeAndCount) {
  struct {
    std::string input;
    char32_t rune;
    int width;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.input);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.input);
    EXPECT_EQ(d.width, c.width) << Quote(c.input);
    if (c.width > 1) {
      std::string encoded;
      AppendRune(encoded, c.rune);
      EXPECT_EQ(encoded, c.input.substr(0, static_cast<size_t>(c.width)));
    }
  }
  std::string bad;
  // A surrogate and a value past U+10FFFF each become the three-byte U+FFFD.
  AppendRune(bad, 0xD800);
  AppendRune(bad, 0x110000);
  EXPECT_EQ(bad, "\xef\xbf\xbd\xef\xbf\xbd");
  // h, the two-byte sequence, the lone 0xff byte and ! count as four.
  EXPECT_EQ(RuneCount("h\xc3\xa9\xff!"), 4u);
}

// Among spaces only the ASCII one prints; tab, DEL, 0xA0, 0xAD, 0x2028, 0xE000, 0xFEFF and
// 0x10FFFF do not, while the combining mark 0x0301 does.
TEST(UTF8Test, IsPrintRune) {
  struct {
    char32_t r;
    bool want;
  } cases[] = {
      {'a', true},       {' ', true},     {'~', true},    {'\t', false},
      {0x7F, false},     {0xA0, false},   {0xAD, false},  {0xE9, true},
      {0x4E2D, true},    {0x1F600, true}, {0x0301, true}, {0x2028, false},
      {0xE000, false},   {0xFEFF, false}, {0xFFFD, true}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrintRune(c.r), c.want)
        << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace kestrum::base
