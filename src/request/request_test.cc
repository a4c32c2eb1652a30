// Tests of the Request record's header, query and body parsers.
#include "request/request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "request/json.h"

namespace kestrum::request {
namespace {

TEST(RequestTest, HeadersAndQueryKeepFirstValues) {
  struct {
    MultiMap input;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{{"X-Hub-Signature", {"a", "b"}}, {"Empty", {}}, {"Blank", {""}}},
       R"({"Blank":"","X-Hub-Signature":"a"})"},
      {{{"k", {"<1>"}}, {"K", {"2"}}}, R"({"K":"2","k":"\u003c1\u003e"})"},
  };
  for (const auto& c : cases) {
    Request r;
    r.Headers.Insert("Old", DynamicValue::String("x"));
    r.Query.Insert("old", DynamicValue::String("x"));
    r.ParseHeaders(c.input);
    r.ParseQuery(c.input);
    // The maps come from MakeSet, so even the empty input yields a set map that renders "{}"
    // rather than "null".
    EXPECT_TRUE(r.Headers.is_set()) << c.want;
    EXPECT_TRUE(r.Query.is_set()) << c.want;
    EXPECT_EQ(RenderJSON(r.Headers), c.want);
    EXPECT_EQ(RenderJSON(r.Query), c.want);
  }
}

// In "&&;a&=v&b=&c==d" the empty pairs are skipped, "a" without "=" gets "", "=v" gives the empty
// key, and "c==d" splits at its first "=" into value "=d". The split happens before decoding, so
// an escaped "%3D" in a key stays part of that key. Only a literal "+" becomes a space, so "%2b"
// decodes to "+". Hex digits match in either case, and the bytes 0x00 and 0xFF pass through. When
// fewer than three bytes remain, the error text is cut short, as with "%" and "%4".
TEST(ParseQueryStringTest, Pairs) {
  struct {
    std::string input;
    MultiMap want;
    std::string want_error;  // message of the first fault, if any
  } cases[] = {
      {"", {}, ""},
      {"a=1&a=2;b=x+y", {{"a", {"1", "2"}}, {"b", {"x y"}}}, ""},
      {"&&;a&=v&b=&c==d",
       {{"", {"v"}}, {"a", {""}}, {"b", {""}}, {"c", {"=d"}}},
       ""},
      {"c%3Dd=e%26f%2b%41%c3%A9", {{"c=d", {"e&f+A\xC3\xA9"}}}, ""},
      {"a=%00%ff", {{"a", {std::string("\0\xFF", 2)}}}, ""},
      // Pairs with a malformed escape are dropped; the first fault is kept.
      {"a=%zz&b=1&c=%2", {{"b", {"1"}}}, "invalid URL escape \"%zz\""},
      {"x=1&%g0=2&y=%", {{"x", {"1"}}}, "invalid URL escape \"%g0\""},
      {"y=%", {}, "invalid URL escape \"%\""},
      {"y=%4", {}, "invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    base::Error error;
    EXPECT_EQ(ParseQueryString(c.input, &error), c.want) << c.input;
    EXPECT_EQ(error.message(), c.want_error) << c.input;
    // The result is the same whether or not an error is asked for.
    EXPECT_EQ(ParseQueryString(c.input), c.want) << c.input;
  }
}

// A payload that a failed parse must leave in place.
ValueMap Previous() {
  // The "previous" marker shows whether a parse replaced Payload or left it in place.
  ValueMap m = ValueMap::MakeSet();
  m.Insert("previous", DynamicValue::Bool(true));
  return m;
}

// In "b=1&a=%z", b is decoded before the bad escape is reached, yet it is still absent afterwards,
// because the map is assigned to Payload only after every pair succeeds.
TEST(RequestTest, ParseFormPayload) {
  struct {
    std::string body;
    std::string want;  // rendered Payload afterwards
    std::string want_error;
  } cases[] = {
      {"a=1&a=2;b=x+y", R"({"a":"1","b":"x y"})", ""},
      {"", "{}", ""},
      {"k=%3C%3e", R"({"k":"\u003c\u003e"})", ""},
      // All or nothing: b is not stored either.
      {"a=%zz&b=1", R"({"previous":true})",
       "error parsing form payload invalid URL escape \"%zz\""},
      {"b=1&a=%z", R"({"previous":true})",
       "error parsing form payload invalid URL escape \"%z\""},
  };
  for (const auto& c : cases) {
    Request r;
    r.Body = c.body;
    r.Payload = Previous();
    base::Error error = r.ParseFormPayload();
    EXPECT_EQ(error.message(), c.want_error) << c.body;
    EXPECT_EQ(RenderJSON(r.Payload), c.want) << c.body;
  }
  // A fresh record's Payload is unset, and a failed form parse keeps it that way.
  Request r;
  r.Body = "a=%zz&b=1";
  EXPECT_FALSE(r.ParseFormPayload().ok());
  EXPECT_FALSE(r.Payload.is_set());
}

// A body of "null" decodes without error to a map that renders "null". Text after the first object
// is ignored, a repeated key keeps its last value, the invalid byte 0xFF becomes U+FFFD, and
// number text such as 10.0 or a 30-digit integer is kept as written. The bytes 0x85 and 0xA0 count
// as space for the "[" test only, so those bodies take the array path and the decoder rejects
// them. An empty or all-space body takes the object path and fails with EOF.
TEST(RequestTest, ParseJSONPayload) {
  struct {
    std::string body;
    std::string want;  // rendered Payload afterwards
    std::string want_error;
  } cases[] = {
      {" \t\r\n[1, 2]", R"({"root":[1,2]})", ""},
      {"[]", R"({"root":[]})", ""},
      {"null", "null", ""},
      {"\n null", "null", ""},
      {R"({"a":1} not JSON at all)", R"({"a":1})", ""},
      {R"({"n":[10,10.0,123456789012345678901234567890]})",
       R"({"n":[10,10.0,123456789012345678901234567890]})", ""},
      {R"({"a":1,"a":{"b":2}})", R"({"a":{"b":2}})", ""},
      {"{\"s\":\"\xFF\"}", "{\"s\":\"\xEF\xBF\xBD\"}", ""},
      {"{}", "{}", ""},
      // Leading white space for the "[" test includes 0x85 and 0xA0, which
      // the decoder then refuses.
      {"\x85[1]", R"({"previous":true})",
       "error parsing JSON array payload invalid character '\\x85' looking "
       "for beginning of value at offset 0"},
      {" \xA0\x0C[1]", R"({"previous":true})",
       "error parsing JSON array payload invalid character '\\xa0' looking "
       "for beginning of value at offset 1"},
      {"[1,", R"({"previous":true})",
       "error parsing JSON array payload unexpected end of JSON input at "
       "offset 3"},
      {std::string(100000, '['), R"({"previous":true})",
       "error parsing JSON array payload exceeded maximum nesting depth of "
       "1000 at offset 1000"},
      {"", R"({"previous":true})", "error parsing JSON payload EOF"},
      {" \n", R"({"previous":true})", "error parsing JSON payload EOF"},
      {"\x85{}", R"({"previous":true})",
       "error parsing JSON payload invalid character '\\x85' looking for "
       "beginning of value at offset 0"},
      {R"("a string")", R"({"previous":true})",
       "error parsing JSON payload cannot decode JSON string into an object"},
      {"42", R"({"previous":true})",
       "error parsing JSON payload cannot decode JSON number into an object"},
      {"{\"a\":", R"({"previous":true})",
       "error parsing JSON payload unexpected end of JSON input at offset 5"},
  };
  for (const auto& c : cases) {
    Request r;
    r.Body = c.body;
    r.Payload = Previous();
    base::Error error = r.ParseJSONPayload();
    // The message is cut to 30 bytes because one body is 100000 bytes long.
    EXPECT_EQ(error.message(), c.want_error) << c.body.substr(0, 30);
    EXPECT_EQ(RenderJSON(r.Payload), c.want) << c.body.substr(0, 30);
  }
}

TEST(RequestTest, ParseJSONPayloadRootList) {
  Request r;
  r.Body = "\t[1, \"two\"]";
  ASSERT_TRUE(r.ParseJSONPayload().ok());
  const DynamicValue* root = r.Payload.Find("root");
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->kind(), DynamicValue::Kind::kList);
  ASSERT_EQ(root->list().size(), 2u);
  // A number is compared through its text form "1".
  EXPECT_EQ(root->list()[0], DynamicValue::Number("1"));
  EXPECT_EQ(root->list()[1], DynamicValue::String("two"));
}

// Attributes become "-" keys, repeated elements become a list, and an empty element becomes "".
// Unlike the JSON and form parsers, a failure here resets Payload to an unset map, which renders
// "null".
TEST(RequestTest, ParseXMLPayload) {
  struct {
    std::string body;
    std::string want;  // rendered Payload afterwards
    std::string want_error;
  } cases[] = {
      {"<r a='1'><i>x</i><i>y</i><e/></r>",
       R"({"r":{"-a":"1","e":"","i":["x","y"]}})", ""},
      // A failure clears Payload.
      {"", "null", "error parsing XML payload: EOF"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><r/>", "null",
       "error parsing XML payload: XML syntax error on line 1: unsupported "
       "encoding \"ISO-8859-1\"; only UTF-8 is supported"},
      {"<r><a></r>", "null",
       "error parsing XML payload: XML syntax error on line 1: mismatched tag"},
  };
  for (const auto& c : cases) {
    Request r;
    r.Body = c.body;
    r.Payload = Previous();
    base::Error error = r.ParseXMLPayload();
    EXPECT_EQ(error.message(), c.want_error) << c.body;
    EXPECT_EQ(RenderJSON(r.Payload), c.want) << c.body;
  }
}

// The payload parsers keep texts and arrays in the record's arena. What is
// copied out of the record, and the record when copied or moved, still
// reads the same after the original record and its arena are gone (under
// AddressSanitizer a stale pointer into the arena fails here).
TEST(RequestTest, PayloadOutlivesTheRecordThroughCopiesAndMoves) {
  // The long text fills values, list items, attributes and text nodes, so every kind of arena-held
  // text gets checked.
  const std::string long_text = "a string value longer than any short one";
  struct {
    std::string content;
    std::string body;
    std::string want;
  } cases[] = {
      {"json",
       R"({"repo":{"name":")" + long_text + R"(","ids":[1,2.50,")" +
           long_text + R"("]},"empty":[],"e2":{}})",
       R"({"e2":{},"empty":[],"repo":{"ids":[1,2.50,")" + long_text +
           R"("],"name":")" + long_text + R"("}})"},
      {"json", "[\"" + long_text + "\",[3]]",
       R"({"root":[")" + long_text + R"(",[3]]})"},
      {"form", "a=" + long_text + "&b=2&a=3&c=" + long_text,
       R"({"a":")" + long_text + R"(","b":"2","c":")" + long_text + R"("})"},
      {"xml",
       "<r at='" + long_text + "'><i>" + long_text + "</i><i>y</i>text " +
           long_text + "<e/></r>",
       R"({"r":{"#text":"text )" + long_text + R"(","-at":")" + long_text +
           R"(","e":"","i":[")" + long_text + R"(","y"]}})"},
  };
  // Any content name other than "json" or "form" selects the XML parser.
  auto parse = [](Request& r, const std::string& content) {
    return content == "json"   ? r.ParseJSONPayload()
           : content == "form" ? r.ParseFormPayload()
                               : r.ParseXMLPayload();
  };
  for (const auto& c : cases) {
    // These are declared outside the inner scope so that they outlive the record and its arena.
    ValueMap payload_copy;
    DynamicValue member_copy;
    Request record_copy;
    Request moved_into;
    Request assigned;
    {
      // The record is kept on the heap so that reset() destroys it, with its arena, before the
      // later checks.
      auto r = std::make_unique<Request>();
      r->Body = c.body;
      ASSERT_TRUE(parse(*r, c.content).ok()) << c.body;
      ASSERT_NE(r->PayloadArena.get(), nullptr) << c.body;
      ASSERT_EQ(RenderJSON(r->Payload), c.want) << c.body;
      payload_copy = r->Payload;
      member_copy = r->Payload.begin()->second;
      record_copy = *r;
      // Copying a record leaves the copy without an arena, so record_copy's Payload must not point
      // into r's arena.
      EXPECT_EQ(record_copy.PayloadArena.get(), nullptr);
      // The assigned record drops a payload of its own, in its own arena.
      assigned.Body = c.body;
      ASSERT_TRUE(parse(assigned, c.content).ok());
      // source starts as a copy of r and is then parsed again, so it has an arena of its own,
      // which the move into assigned brings along.
      Request source = *r;
      source.Body = c.body;
      ASSERT_TRUE(parse(source, c.content).ok());
      assigned = std::move(source);
      moved_into = std::move(*r);
      r.reset();
      // This is checked right after r is destroyed, while moved_into holds the arena taken from r.
      EXPECT_EQ(RenderJSON(moved_into.Payload), c.want) << c.body;
    }
    // By now r, source and the first payload of assigned are all gone.
    EXPECT_EQ(RenderJSON(payload_copy), c.want) << c.body;
    EXPECT_EQ(RenderJSON(record_copy.Payload), c.want) << c.body;
    EXPECT_EQ(RenderJSON(moved_into.Payload), c.want) << c.body;
    EXPECT_EQ(RenderJSON(assigned.Payload), c.want) << c.body;
    // The copied first member must still equal the first member of the copied map.
    EXPECT_TRUE(member_copy == payload_copy.begin()->second) << c.body;
  }
}

}  // namespace
}  // namespace kestrum::request
