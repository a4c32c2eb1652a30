// The payload parsers by content type: which one fills a request record's
// Payload from its body.
#ifndef KESTRUM_REQUEST_PAYLOAD_H_
#define KESTRUM_REQUEST_PAYLOAD_H_

#include <string_view>

#include "base/error.h"
#include "request/request.h"

namespace kestrum::request {

// What ParsePayload did with a record.
enum class PayloadKind {
  kParsed,       // a parser of the table set Payload from Body (or failed)
  kMultipart,    // a multipart form: the caller parses the body stream
  kUnsupported,  // no row takes the content type; Payload is unchanged
};

struct PayloadParse {
  PayloadKind kind = PayloadKind::kUnsupported;
  // kParsed only: the parser's error, with Payload as the parser leaves it
  // (see Request's parsers).
  base::Error error;
};

// Fills req.Payload from req.Body with the first row of the parser table
// whose content-type test takes req.ContentType: "json" anywhere, then
// "x-www-form-urlencoded" anywhere, then "xml" anywhere (letter case
// included), then a multipart form (IsMultipartForm).
PayloadParse ParsePayload(Request& req);

// Whether `content_type` starts a multipart form ("multipart/form-data;"):
// its body is left unread for the streaming multipart parser.
bool IsMultipartForm(std::string_view content_type);

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_PAYLOAD_H_
