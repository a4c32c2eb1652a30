// The payload-parser table.
#include "request/payload.h"

namespace kestrum::request {
namespace {

constexpr std::string_view kMultipartFormPrefix = "multipart/form-data;";

// How a row's text is looked for in the content type.
enum class Match { kContains, kPrefix };

struct PayloadParser {
  Match match;
  std::string_view text;
  // Sets Payload from Body; null for the multipart row, whose body the
  // caller reads as a stream.
  base::Error (*parse)(Request& req);
};

// The first row that takes the content type decides, so the order is part
// of the behaviour: a multipart form whose boundary holds "json" goes to
// the JSON parser.
constexpr PayloadParser kPayloadParsers[] = {
    {Match::kContains, "json",
     [](Request& req) { return req.ParseJSONPayload(); }},
    {Match::kContains, "x-www-form-urlencoded",
     [](Request& req) { return req.ParseFormPayload(); }},
    {Match::kContains, "xml",
     [](Request& req) { return req.ParseXMLPayload(); }},
    {Match::kPrefix, kMultipartFormPrefix, nullptr},
};

bool Takes(const PayloadParser& row, std::string_view content_type) {
  switch (row.match) {
    case Match::kContains:
      return content_type.find(row.text) != std::string_view::npos;
    case Match::kPrefix:
      return content_type.starts_with(row.text);
  }
  return false;
}

}  // namespace

PayloadParse ParsePayload(Request& req) {
  for (const PayloadParser& row : kPayloadParsers) {
    if (!Takes(row, req.ContentType)) continue;
    if (row.parse == nullptr) return {PayloadKind::kMultipart, {}};
    return {PayloadKind::kParsed, row.parse(req)};
  }
  return {PayloadKind::kUnsupported, {}};
}

bool IsMultipartForm(std::string_view content_type) {
  return content_type.starts_with(kMultipartFormPrefix);
}

}  // namespace kestrum::request
