// Tests of JSON decoding and rendering.
#include "request/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum::request {
namespace {

// Decodes `text` and renders the result, or returns "error: <message>".
std::string DecodeAndRender(std::string_view text) {
  // A decoding failure becomes text instead of stopping the test, so an unexpected error shows up
  // as its message in the mismatch report.
  base::Result<DynamicValue> v = DecodeJSON(text);
  if (!v.ok()) return "error: " + v.error().message();
  return RenderJSON(*v);
}

TEST(DecodeJSONTest, Values) {
  // A 401-digit integer, far beyond any 64-bit integer or double, checks that number text survives
  // decoding and rendering unchanged.
  const std::string big_int = "1" + std::string(400, '7');
  // The first case shows that rendering orders map keys: input b, a, c comes back as a, b, c.
  struct {
    std::string input;
    std::string want;  // rendering of the decoded value
  } cases[] = {
      {R"({"b":[true,false,null],"a":"x","c":{}})",
       R"({"a":"x","b":[true,false,null],"c":{}})"},
      {" \t\r\n[] ", "[]"},
      // A repeated key keeps its last value.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      // Numbers keep their text, whatever their size.
      {"[10,10.0,-0,1E+3,1.50,0.1e-7]", "[10,10.0,-0,1E+3,1.50,0.1e-7]"},
      {"[123456789012345678901234567890,-18446744073709551616]",
       "[123456789012345678901234567890,-18446744073709551616]"},
      {"[1e400,-2.5E-99999," + big_int + "]",
       "[1e400,-2.5E-99999," + big_int + "]"},
      {R"({"n":-12,"s":"-12"})", R"({"n":-12,"s":"-12"})"},
      // Only the first value is read.
      {R"({"a":1} this is not JSON {{{)", R"({"a":1})"},
      {"[1]]]", "[1]"},
      {"10abc", "10"},
      {"0123", "0"},
      // A number ends where its grammar does, even when a '.' or an
      // exponent follows.
      {"1.5.5", "1.5"},
      {"1e5e5", "1e5"},
      {"11e0.fd", "11e0"},
      {"null x", "null"},
      {"\"s\"\xff", "\"s\""},
  };
  // Streaming the input names the failing case, since one table holds them all.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAndRender(c.input), c.want) << c.input;
  }
}

// These cases compare the decoded bytes rather than a rendering, which would escape them again.
TEST(DecodeJSONTest, Strings) {
  struct {
    std::string input;
    std::string want;  // the decoded string's bytes
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9 \xF0\x9F\x98\x80\"", "\xC3\xA9 \xF0\x9F\x98\x80"},
      // Lone surrogates in escapes become U+FFFD, one per escape.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\ud800z")", "a\uFFFDz"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\uD800\u0041")", "\uFFFDA"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      // An escaped backslash is not the start of an escape.
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\\xEF\xBF\xBD"},
      // Ill-formed raw bytes become U+FFFD, one per byte.
      {"\"a\xFFz\"", "a\uFFFDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    base::Result<DynamicValue> v = DecodeJSON(c.input);
    // gtest builds the streamed message only when the assertion fails, so error() is read only for
    // a failed result; ASSERT also ends the test at the first bad case.
    ASSERT_TRUE(v.ok()) << c.input << ": " << v.error().message();
    ASSERT_EQ(v->kind(), DynamicValue::Kind::kString) << c.input;
    EXPECT_EQ(v->text(), c.want) << c.input;
  }
}

// Both an ill-formed raw byte (0xFF) and an escaped lone low surrogate in a key become U+FFFD, so
// each key is looked up in its replaced form.
TEST(DecodeJSONTest, KeysAreSanitizedToo) {
  base::Result<DynamicValue> v = DecodeJSON("{\"k\xFF\":1,\"\\udc00\":2}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_NE(v->map().Find("k\xEF\xBF\xBD"), nullptr);
  EXPECT_NE(v->map().Find("\xEF\xBF\xBD"), nullptr);
}

// Offsets count bytes from the start of the input and point at the offending character, or at the
// end for truncated input: in "  ]" the ']' sits at offset 2.
TEST(DecodeJSONTest, Errors) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"  ]",
       "invalid character ']' looking for beginning of value at offset 2"},
      {"\x0B[1]",
       "invalid character '\\x0b' looking for beginning of value at offset 0"},
      {std::string("\0", 1),
       "invalid character '\\x00' looking for beginning of value at offset 0"},
      {"tru", "unexpected end of JSON input at offset 3"},
      {"[1,2", "unexpected end of JSON input at offset 4"},
      {"[1,", "unexpected end of JSON input at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1,]",
       "invalid character ']' looking for beginning of value at offset 3"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})",
       "invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}",
       "invalid character '1' looking for beginning of object key string at "
       "offset 1"},
      {"-", "unexpected end of JSON input at offset 1"},
      {"--1",
       "invalid character '-' looking for beginning of value at offset 1"},
      {"[1.x]", "invalid character 'x' in numeric literal at offset 3"},
      {"[1e+]", "invalid character ']' in numeric literal at offset 4"},
      {"[1e5.5, 7]", "invalid character '.' after array element at offset 4"},
      {R"({"a":1e2.5,"b":9})",
       "invalid character '.' after object key:value pair at offset 8"},
      {"[0.5e1E1]", "invalid character 'E' after array element at offset 6"},
      {"[-a]",
       "invalid character 'a' looking for beginning of value at offset 2"},
      {"[\"abc", "unexpected end of JSON input at offset 5"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
      {R"("a\qb")", "invalid escape sequence in string literal at offset 2"},
      {R"("\u12g4")", "invalid \\u escape in string literal at offset 1"},
      {R"(["\ud8)", "invalid \\u escape in string literal at offset 2"},
  };
  // Number cases such as "[1e5.5, 7]" show that a number stops where its grammar does: 1e5 ends at
  // offset 4, so the '.' is reported as coming after an array element.
  for (const auto& c : cases) {
    base::Result<DynamicValue> v = DecodeJSON(c.input);
    // ASSERT_FALSE guards the next line, which reads the error.
    ASSERT_FALSE(v.ok()) << c.input;
    EXPECT_EQ(v.error().message(), c.want) << c.input;
  }
}

TEST(DecodeJSONTest, NestingDepth) {
  // Builds depth copies of open followed by depth copies of close; with depth 2, "[" and "]" this
  // gives "[[]]".
  auto nested = [](size_t depth, std::string_view open,
                   std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The deepest accepted value survives decoding, rendering and
  // destruction.
  {
    std::string text = nested(kMaxJSONDepth, R"({"a":)", "}");
    // Inserting "1" before the last kMaxJSONDepth characters (all closing braces) gives the
    // innermost key a value: with depth 2, {"a":{"a":}} becomes {"a":{"a":1}}.
    text.replace(text.size() - kMaxJSONDepth, 0, "1");
    base::Result<DynamicValue> v = DecodeJSON(text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    // A single key at every level and a compact rendering make the output equal to the input text,
    // so this checks that rendering handles the deepest accepted value too.
    EXPECT_EQ(RenderJSON(*v), text);
  }
  // The expected messages fix the limit at 1000. With 100000 '[' the error still comes at offset
  // 1000, so decoding stops at the limit rather than reading on. In the last case the first '{'
  // sits at offset 500 and the second, at 501, is where a key string is required, so that syntax
  // error comes long before the depth limit.
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {nested(kMaxJSONDepth + 1, "[", "]"),
       "exceeded maximum nesting depth of 1000 at offset 1000"},
      {std::string(100000, '['),
       "exceeded maximum nesting depth of 1000 at offset 1000"},
      {std::string(500, '[') + std::string(600, '{'),
       "invalid character '{' looking for beginning of object key string at "
       "offset 501"},
  };
  for (const auto& c : cases) {
    base::Result<DynamicValue> v = DecodeJSON(c.input);
    // Only the first 20 characters are printed, because some inputs are 100000 bytes long.
    ASSERT_FALSE(v.ok()) << c.input.substr(0, 20);
    EXPECT_EQ(v.error().message(), c.want) << c.input.substr(0, 20);
  }
}

// DecodeJSONObject accepts only an object or null. Null gives an unset map that renders as "null",
// every other kind is a typed error, and trailing text is ignored as in DecodeJSON.
TEST(DecodeJSONObjectTest, OnlyObjectsAndNull) {
  struct {
    std::string input;
    std::string want;  // rendering of the map, or "error: ..."
    bool set;
  } cases[] = {
      {R"({"a":{"b":1}} trailing)", R"({"a":{"b":1}})", true},
      {"{}", "{}", true},
      {" null ]", "null", false},
      {"[1]", "error: cannot decode JSON array into an object", false},
      {R"("s")", "error: cannot decode JSON string into an object", false},
      {"1.5", "error: cannot decode JSON number into an object", false},
      {"true", "error: cannot decode JSON boolean into an object", false},
      {"", "error: EOF", false},
      {"{", "error: unexpected end of JSON input at offset 1", false},
  };
  for (const auto& c : cases) {
    base::Result<ValueMap> m = DecodeJSONObject(c.input);
    // A failed case is compared with its "error: " prefix and skips the is_set check.
    if (!m.ok()) {
      EXPECT_EQ("error: " + m.error().message(), c.want) << c.input;
      continue;
    }
    EXPECT_EQ(RenderJSON(*m), c.want) << c.input;
    EXPECT_EQ(m->is_set(), c.set) << c.input;
  }
}

// Shorthand for the many string values below.
DynamicValue Str(std::string s) { return DynamicValue::String(std::move(s)); }

TEST(RenderJSONTest, Values) {
  // inner holds both an unset map (ValueMap()) and a set empty one (MakeSet()), so rendering must
  // tell null apart from {}.
  ValueMap inner = ValueMap::MakeSet();
  inner.Insert("z", DynamicValue::Number("1.50"));
  inner.Insert("unset", DynamicValue::Map(ValueMap()));
  inner.Insert("empty", DynamicValue::Map(ValueMap::MakeSet()));
  ValueMap keys = ValueMap::MakeSet();
  // Byte order: upper case before lower case, multi-byte sequences last.
  keys.Insert("\xC3\xA9", DynamicValue::Bool(true));
  keys.Insert("b", DynamicValue::Null());
  keys.Insert("a", DynamicValue::List({}));
  keys.Insert("B", DynamicValue::Bool(false));
  // The empty key sorts before all others.
  keys.Insert("", Str(""));
  struct {
    // "-0" and "1.50" check that rendering writes number text as given, without normalising it.
    DynamicValue input;
    std::string want;
  } cases[] = {
      {DynamicValue::Null(), "null"},
      {DynamicValue::Map(ValueMap()), "null"},
      {DynamicValue::Map(ValueMap::MakeSet()), "{}"},
      {DynamicValue::Number("-0"), "-0"},
      {DynamicValue::Map(inner), R"({"empty":{},"unset":null,"z":1.50})"},
      {DynamicValue::Map(keys),
       "{\"\":\"\",\"B\":false,\"a\":[],\"b\":null,\"\xC3\xA9\":true}"},
      {DynamicValue::List({Str("x"), DynamicValue::List({DynamicValue::Null()}),
                           DynamicValue::Map(inner),
                           DynamicValue::Number("7")}),
       R"(["x",[null],{"empty":{},"unset":null,"z":1.50},7])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderJSON(c.input), c.want) << c.want;
  }
}

TEST(RenderJSONTest, StringEscapes) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\x7F \xC3\xA9 \xF0\x9F\x98\x80", "\"\x7F \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA",
       "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      // Every byte outside valid UTF-8 is one replacement.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xC3", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderJSON(Str(c.input)), c.want) << c.want;
    // Keys are escaped the same way.
    ValueMap m = ValueMap::MakeSet();
    m.Insert(c.input, DynamicValue::Number("1"));
    EXPECT_EQ(RenderJSON(m), "{" + c.want + ":1}") << c.want;
  }
}

TEST(RenderJSONTest, MapOverloadMatchesValue) {
  // The ValueMap overload keeps the unset-versus-empty distinction: null for ValueMap(), {} for
  // MakeSet().
  EXPECT_EQ(RenderJSON(ValueMap()), "null");
  EXPECT_EQ(RenderJSON(ValueMap::MakeSet()), "{}");
  base::Result<ValueMap> m =
      DecodeJSONObject(R"({"b":[1,{"c":null}],"a":"<"})");
  ASSERT_TRUE(m.ok());
  // After decoding, the keys come back sorted and '<' is escaped, just as with the DynamicValue
  // overload.
  EXPECT_EQ(RenderJSON(*m), R"({"a":"\u003c","b":[1,{"c":null}]})");
}

}  // namespace
}  // namespace kestrum::request
