/*
 * Table tests of CanonicalHeaderKey's letter casing and its pass-through of names with non-token
 * bytes, and of FirstHeader, whose lookup compares names exactly.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::http {
namespace {

TEST(CanonicalHeaderKeyTest, Table) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-GITHUB-EVENT", "X-Github-Event"},
      {"x-data.Field", "X-Data.field"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"1abc", "1abc"},
      {"x_y", "X_y"},
      {"user-agent!#$%&'*+.^_`|~z", "User-Agent!#$%&'*+.^_`|~z"},
      {"", ""},
      // Names with bytes outside the token set stay as they are.
      {"foo bar", "foo bar"},
      {"x-a:b", "x-a:b"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
  };
  // The rows have no names, so the input itself identifies a failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.input), c.want) << c.input;
  }
}

TEST(FirstHeaderTest, FirstValueOrEmpty) {
  HeaderMap headers{{"X-A", {"one", "two"}}, {"X-Empty", {}}};
  EXPECT_EQ(FirstHeader(headers, "X-A"), "one");
  EXPECT_EQ(FirstHeader(headers, "X-Empty"), "");
  // FirstHeader does not canonicalise, so the lower-case name misses the "X-A" entry.
  EXPECT_EQ(FirstHeader(headers, "x-a"), "");
}

}  // namespace
}  // namespace kestrum::http
