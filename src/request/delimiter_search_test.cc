// FindDelimiter against the plain search it stands in for.
#include "request/delimiter_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kestrum::request {
namespace {

constexpr size_t npos = std::string_view::npos;

TEST(DelimiterSearchTest, HandPickedCases) {
  const std::string d = "\r\n--XyZ";
  // Candidates placed around the 16- and 32-position steps, and in the
  // positions after the last whole step.
  auto at = [&](size_t pos, size_t size, std::string_view what) {
    std::string s(size, 'a');
    s.replace(pos, what.size(), what);
    return s;
  };
  struct {
    std::string data;
    std::string delimiter;
    size_t want;
  } cases[] = {
      {"", d, npos},
      {"\r\n--Xy", d, npos},
      {d, d, 0},
      {"x" + d, d, 1},
      {d + d, d, 0},
      {at(15, 64, d), d, 15},
      {at(16, 64, d), d, 16},
      {at(31, 64, d), d, 31},
      {at(32, 64, d), d, 32},
      {at(33, 64, d), d, 33},
      {at(57, 64, d), d, 57},
      {at(63, 128, d), d, 63},
      {at(64, 128, d), d, 64},
      {at(95, 128, d), d, 95},
      {at(100, 107, d), d, 100},
      // First and last bytes match, the middle does not.
      {at(3, 64, "\r\n--XaZ") + d, d, 64},
      {at(3, 64, "\rZ\r\n--XyZ"), d, 5},
      // A candidate cut by the end of the data.
      {at(60, 64, "\r\n--"), d, npos},
      {std::string(300, '\r') + d, d, 300},
      {std::string(300, 'Z') + d, d, 300},
      // Short and long delimiters.
      {at(40, 80, "\r\n--Z"), "\r\n--Z", 40},
      {at(20, 400, "\r\n--" + std::string(200, 'b')),
       "\r\n--" + std::string(200, 'b'), 20},
      {at(20, 400, "\r\n--" + std::string(199, 'b')),
       "\r\n--" + std::string(200, 'b'), npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindDelimiterPlain(c.data, c.delimiter), c.want) << c.data;
    EXPECT_EQ(FindDelimiter(c.data, c.delimiter), c.want) << c.data;
  }
}

// Random data over a small alphabet full of the delimiter's own bytes, with
// delimiters and near misses planted, searched from every start offset of
// the buffer so that each lands on every alignment.
TEST(DelimiterSearchTest, SameAsPlainSearchOnGeneratedInputs) {
  std::mt19937 rng(17);
  const std::string delimiters[] = {"\r\n--X", "\r\n--XyZ",
                                    "\r\n--bench0boundary1a2b3c",
                                    "\r\n--" + std::string(70, '-')};
  for (int round = 0; round < 400; ++round) {
    const std::string& d = delimiters[round % std::size(delimiters)];
    const std::string alphabet = d + std::string("\0\xff", 2) + "ab";
    std::string data(rng() % 400, 'a');
    for (char& c : data) c = alphabet[rng() % alphabet.size()];
    for (int plant = rng() % 3; plant > 0 && !data.empty(); --plant) {
      std::string what = d;
      if (rng() % 2 == 0) what[1 + rng() % (d.size() - 1)] ^= 1;
      data.replace(rng() % data.size(), 0, what);
    }
    for (size_t from = 0; from < std::min<size_t>(data.size(), 40); ++from) {
      std::string_view s = std::string_view(data).substr(from);
      ASSERT_EQ(FindDelimiter(s, d), FindDelimiterPlain(s, d))
          << "round " << round << " from " << from;
    }
  }
}

}  // namespace
}  // namespace kestrum::request
