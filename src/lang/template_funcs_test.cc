// Tests of the escapers behind js, html and urlquery, and of js inside JSON
// hooks files.
#include "lang/template_funcs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/strings.h"
#include "lang/template.h"
#include "request/json.h"

namespace kestrum::lang::tmpl {
namespace {

TEST(TemplateFuncsTest, JSEscape) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"\\ ' \" < > & =", R"(\\ \u0027 \" \u003C \u003E \u0026 \u003D)"},
      {"a\nb", R"(a\nb)"},
      {std::string("\x00\x01\t\r\x1f\x7f", 6),
       R"(\u0000\u0001\u0009\u000D\u001F\u007F)"},
      {"h\u00e9llo \u2713 \U0001F600", "h\u00e9llo \u2713 \U0001F600"},
      // Line and paragraph separators end JavaScript lines.
      {"\u2028\u2029\u0085", R"(\u2028\u2029\u0085)"},
      // An unprintable code point above U+FFFF becomes a surrogate pair.
      {"\U000E0001", R"(\uDB40\uDC01)"},
      {"\xff|\xc0\xaf|\xed\xa0\x80",
       R"(\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD)"},
      {"\xe2\x9c", R"(\uFFFD\uFFFD)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSEscape(c.input), c.want) << c.input;
  }
}

TEST(TemplateFuncsTest, HTMLAndURLQueryEscape) {
  struct {
    std::string input;
    std::string html;
    std::string query;
  } cases[] = {
      {"abc", "abc", "abc"},
      {"<a href=\"x\">'&'</a>",
       "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;",
       "%3Ca+href%3D%22x%22%3E%27%26%27%3C%2Fa%3E"},
      {std::string("a\0b", 3), "a\uFFFDb", "a%00b"},
      {"-_.~ +%/?#\u00e9", "-_.~ +%/?#\u00e9", "-_.~+%2B%25%2F%3F%23%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTMLEscape(c.input), c.html) << c.input;
    EXPECT_EQ(URLQueryEscape(c.input), c.query) << c.input;
  }
}

// A hooks file that puts an environment variable into a JSON string through
// js stays valid JSON and decodes to the variable's value, for any value.
TEST(TemplateFuncsTest, JSKeepsJSONStringsValid) {
  const std::string values[] = {
      "plain",
      "quote\" and 'apostrophe'",
      "back\\slash\\",
      "\\\"",
      "ends with backslash \\",
      "controls \x01\x02\x1b\x7f\t\r\n\f\b end",
      std::string("nul \0 inside", 12),
      "<script>&amp;</script>=",
      "h\u00e9llo \u4e16\u754c \U0001F600",
      "\u2028\u2029",
      "\U000E0001 tag",
      "{{ not a template }}",
  };
  const char* kTemplate =
      R"({"k": "{{ getenv "KESTRUM_JS_TEST" | js }}", "n": 1})";
  for (const std::string& value : values) {
    // setenv cannot hold a NUL; the value is cut there like any C string.
    std::string env_value = value.substr(0, value.find('\0'));
    ASSERT_EQ(setenv("KESTRUM_JS_TEST", env_value.c_str(), 1), 0);
    base::Result<std::string> doc = ExpandHooksTemplate(kTemplate);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_TRUE(base::ValidUTF8(*doc)) << *doc;
    base::Result<request::DynamicValue> decoded = request::DecodeJSON(*doc);
    ASSERT_TRUE(decoded.ok()) << *doc << ": " << decoded.error().message();
    ASSERT_EQ(decoded->kind(), request::DynamicValue::Kind::kMap) << *doc;
    const request::DynamicValue* k = decoded->map().Find("k");
    ASSERT_NE(k, nullptr) << *doc;
    EXPECT_EQ(k->text(), env_value) << *doc;
    ASSERT_NE(decoded->map().Find("n"), nullptr) << *doc;
  }
  // Bytes that are not UTF-8 come out as escaped replacement characters.
  ASSERT_EQ(setenv("KESTRUM_JS_TEST",
                   "a\xff\xfe"
                   "b",
                   1),
            0);
  base::Result<std::string> doc = ExpandHooksTemplate(kTemplate);
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(base::ValidUTF8(*doc)) << *doc;
  base::Result<request::DynamicValue> decoded = request::DecodeJSON(*doc);
  ASSERT_TRUE(decoded.ok()) << *doc;
  EXPECT_EQ(decoded->map().Find("k")->text(),
            "a\uFFFD\uFFFD"
            "b");
  unsetenv("KESTRUM_JS_TEST");
}

}  // namespace
}  // namespace kestrum::lang::tmpl
