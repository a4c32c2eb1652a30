// Path cleaning and route patterns.
#include "http/router.h"

#include <gtest/gtest.h>

namespace kestrum::http {
namespace {

// Each case gives an input and the expected cleaned path; the message names the input that failed.
TEST(RouterTest, CleanURLPath) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a//b", "/a/b"},
      {"//a///b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/hooks/", "/hooks/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/./", "/"},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanURLPath(c.in), c.want) << c.in;
  }
}

TEST(RouterTest, Patterns) {
  struct {
    const char* prefix;
    const char* base;
    const char* route;
    const char* human;
  } cases[] = {
      {"hooks", "/hooks", "/hooks/{id:.*}", "/hooks/{id}"},
      {"", "", "/{id:.*}", "/{id}"},
      {"api/hooks", "/api/hooks", "/api/hooks/{id:.*}", "/api/hooks/{id}"},
      {"/hooks", "//hooks", "//hooks/{id:.*}", "//hooks/{id}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeBaseURL(c.prefix), c.base) << c.prefix;
    EXPECT_EQ(makeRoutePattern(c.prefix), c.route) << c.prefix;
    EXPECT_EQ(makeHumanPattern(c.prefix), c.human) << c.prefix;
  }
}

TEST(RouterTest, EscapePath) {
  // The space becomes %20, '%' becomes %25, and the two UTF-8 bytes of é become %C3%A9.
  EXPECT_EQ(EscapePath("/a b/c%d/é"), "/a%20b/c%25d/%C3%A9");
  EXPECT_EQ(EscapePath("/a-_.~$&+,:;=@"), "/a-_.~$&+,:;=@");
  // '?' and '#' are escaped so that a cleaned path cannot gain a query or fragment.
  EXPECT_EQ(EscapePath("/a?b#c"), "/a%3Fb%23c");
}

}  // namespace
}  // namespace kestrum::http
