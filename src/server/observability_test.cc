/*
 * Table tests for the health side of observability: which -health-path values are refused for a
 * given hook prefix, and the exact JSON text HealthBody builds, escaping included.
 */
#include "server/observability.h"

#include <gtest/gtest.h>

namespace kestrum::server {
namespace {

// Each case states only whether the check passes; the error text is not compared.
TEST(CheckHealthPathTest, RefusesPathsThatCouldHideAHookOrTheRoot) {
  struct {
    std::string_view path;
    std::string_view prefix;
    bool ok;
  } cases[] = {
      {"/healthz", "hooks", true},
      // The hook route needs the slash after the prefix.
      {"/hooks", "hooks", true},
      {"/hookshealth", "hooks", true},
      {"/api/healthz", "api/hooks", true},
      {"/hooks/healthz", "hooks", false},
      {"/hooks/", "hooks", false},
      {"/api/hooks/up", "api/hooks", false},
      {"/", "hooks", false},
      {"/healthz", "", false},
      {"healthz", "hooks", false},
      {"/a//b", "hooks", false},
      {"/a/./b", "hooks", false},
      {"/a/../b", "hooks", false},
      {"/healthz/", "hooks", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckHealthPath(c.path, c.prefix).ok(), c.ok)
        << c.path << " with prefix " << c.prefix;
  }
}

TEST(HealthBodyTest, ListsFilesAsJSONStrings) {
  struct {
    size_t hooks;
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {0,
       {},
       R"({"status":"unavailable","hooks":0,"files":[],"running":0,"queued":0})"
       "\n"},
      {3,
       {"/etc/a.yaml", "we\"ird\\name\n.json"},
       R"({"status":"ok","hooks":3,"files":["/etc/a.yaml","we\"ird\\name\n.json"],"running":1,"queued":2})"
       "\n"},
  };
  // running and queued are 1 and 2 when any hook is loaded and 0 otherwise, matching the two
  // wanted strings.
  for (const auto& c : cases) {
    EXPECT_EQ(
        HealthBody(c.hooks, c.files, c.hooks > 0 ? 1 : 0, c.hooks > 0 ? 2 : 0),
        c.want);
  }
}

}  // namespace
}  // namespace kestrum::server
