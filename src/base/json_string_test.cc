/*
 * Runs every case under two styles side by side: the default, which escapes DEL and the C1
 * controls, and an HTML-safe one that leaves those raw but escapes <, > and &. The two expected
 * columns differ only where a flag changes the output.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

namespace kestrum::base {
namespace {

TEST(JSONStringTest, EscapesWhatEachStyleAsks) {
  const JSONStringStyle strict;  // the log's
  const JSONStringStyle html{.escape_del_and_c1 = false, .html_safe = true};
  struct {
    std::string in, strict, html;
  } cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")", R"("\n\r\t\u0001")"},
      {"<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"\xc2\x85", R"("\u0085")", "\"\xc2\x85\""},  // C1 NEL
      {"\xe2\x80\xa8", R"("\u2028")", R"("\u2028")"},
      {"\xff" "ok", R"("\ufffdok")", R"("\ufffdok")"},
      {"\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in, strict);
    EXPECT_EQ(out, c.strict) << c.in;
    // Needed between styles, because AppendJSONString appends rather than replacing.
    out.clear();
    AppendJSONString(out, c.in, html);
    EXPECT_EQ(out, c.html) << c.in;
  }
}

}  // namespace
}  // namespace kestrum::base
