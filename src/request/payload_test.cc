// The payload-parser table: which parser a content type selects.
#include "request/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "request/json.h"

namespace kestrum::request {
namespace {

// Each case starts from a fresh Request whose Payload was never set, so "null" means no parser
// stored anything: the row did not parse, its parser failed, or the multipart row left the body
// alone. The "boundary=json" case shows table order at work: the "json" row finds the text in the
// boundary parameter before the multipart prefix row is tried, so the empty body goes to the JSON
// parser and fails.
TEST(ParsePayloadTest, FirstMatchingRowDecides) {
  struct {
    std::string content_type;
    std::string body;
    PayloadKind want_kind;
    // A root JSON list is rendered under "root", and a form with a name given twice keeps only its
    // first value, as the "a=1&a=2" case shows.
    std::string want_payload;  // Payload rendered as JSON
    bool want_error;
  } cases[] = {
      {"application/json", R"({"a":"1"})", PayloadKind::kParsed,
       R"({"a":"1"})", false},
      {"application/json; charset=utf-8", "[1]", PayloadKind::kParsed,
       R"({"root":[1]})", false},
      {"text/plain+json", R"({"a":"1"})", PayloadKind::kParsed, R"({"a":"1"})",
       false},
      {"application/json", "{", PayloadKind::kParsed, "null", true},
      {"application/x-www-form-urlencoded", "a=1&a=2&b=%41",
       PayloadKind::kParsed, R"({"a":"1","b":"A"})", false},
      {"application/x-www-form-urlencoded", "a=%zz", PayloadKind::kParsed,
       "null", true},
      {"text/xml", "<a>1</a>", PayloadKind::kParsed, R"({"a":"1"})", false},
      {"application/xml", "<a>", PayloadKind::kParsed, "null", true},
      // Rows test the type in table order: JSON before form before XML,
      // and all three before multipart.
      {"application/x-www-form-urlencoded+json", R"({"a":"1"})",
       PayloadKind::kParsed, R"({"a":"1"})", false},
      {"application/xml+x-www-form-urlencoded", "a=1", PayloadKind::kParsed,
       R"({"a":"1"})", false},
      {"multipart/form-data; boundary=json", "", PayloadKind::kParsed, "null",
       true},
      {"multipart/form-data; boundary=abc", "x", PayloadKind::kMultipart,
       "null", false},
      // Letter case counts, and a multipart type needs its parameters.
      {"application/JSON", R"({"a":"1"})", PayloadKind::kUnsupported, "null",
       false},
      {"multipart/form-data", "x", PayloadKind::kUnsupported, "null", false},
      {"Multipart/form-data; boundary=abc", "x", PayloadKind::kUnsupported,
       "null", false},
      {"", "x", PayloadKind::kUnsupported, "null", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.ContentType = c.content_type;
    req.Body = c.body;
    PayloadParse parsed = ParsePayload(req);
    EXPECT_EQ(parsed.kind, c.want_kind) << c.content_type;
    EXPECT_EQ(RenderJSON(req.Payload), c.want_payload) << c.content_type;
    // ParsePayload returns a default error for kMultipart and kUnsupported, so only kParsed cases
    // can expect an error here.
    EXPECT_EQ(!parsed.error.ok(), c.want_error) << c.content_type;
  }
}

// The test is an exact byte prefix that includes the ";": a leading space, a missing ";" or
// another multipart subtype each fail it.
TEST(ParsePayloadTest, IsMultipartForm) {
  struct {
    std::string content_type;
    bool want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", true},
      {"multipart/form-data;", true},
      {"multipart/form-data", false},
      {" multipart/form-data; boundary=abc", false},
      {"multipart/mixed; boundary=abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsMultipartForm(c.content_type), c.want) << c.content_type;
  }
}

}  // namespace
}  // namespace kestrum::request
