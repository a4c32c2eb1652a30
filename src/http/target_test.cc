/*
 * Table-driven checks of target splitting and of the request-line version test, each failure
 * labelled with the input that caused it.
 */
#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::http {
namespace {

TEST(ParseTargetTest, Table) {
  struct {
    std::string target;
    bool ok;
    std::string path, query, host;
  } cases[] = {
      {"/hooks/a?x=1&y", true, "/hooks/a", "x=1&y", ""},
      {"/a%20b%2Fc", true, "/a b/c", "", ""},
      {"*", true, "*", "", ""},
      {"http://user@example.com:8080/p?q", true, "/p", "q", "example.com:8080"},
      {"https://example.com", true, "", "", "example.com"},
      {"", false, "", "", ""},
      {"p/relative", false, "", "", ""},
      {"://nohost/p", false, "", "", ""},
      {"ht tp://x/p", false, "", "", ""},
      {"/bad%2", false, "", "", ""},
      {"/bad%zz", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query, host;
    EXPECT_EQ(ParseTarget(c.target, &path, &query, &host), c.ok) << c.target;
    // A refused target's outputs are not compared, since ParseTarget may already have written some
    // of them.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
    EXPECT_EQ(host, c.host) << c.target;
  }
}

// Only the first line is read, so the HTTP/2 preface "PRI * HTTP/2.0" followed by more bytes still
// counts as another major version.
TEST(OtherMajorVersionTest, Table) {
  struct {
    std::string data;
    bool want;
  } cases[] = {
      {"GET / HTTP/2.0\r\n", true},  {"GET / HTTP/3.1\r\nHost: x", true},
      {"GET / HTTP/1.1\r\n", false}, {"GET / HTTP/1.0", false},
      {"GET / HTTP/11.0\r\n", false}, {"GET /\r\n", false},
      {"PRI * HTTP/2.0\r\n\r\nSM", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OtherMajorVersion(c.data), c.want) << c.data;
  }
}

}  // namespace
}  // namespace kestrum::http
