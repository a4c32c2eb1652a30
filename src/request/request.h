// The per-request record that rules, argument extraction and command
// execution read, and the parsers that fill it.
#ifndef KESTRUM_REQUEST_REQUEST_H_
#define KESTRUM_REQUEST_REQUEST_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "request/arena.h"
#include "request/value.h"

namespace kestrum::request {

// What the record keeps of the raw HTTP request: copies, so that a
// background run can read them after the connection is gone.
struct RawRequestData {
  std::string method;
  std::string remote_addr;  // the peer: "ip:port", an IPv6 ip in brackets
  // The client a trusted proxy forwarded for: a bare, checked address; empty
  // when the client is the peer (see http::HttpRequest::forwarded_for).
  std::string forwarded_for = {};
};

// Name -> values, as a header map or a parsed query string holds them.
using MultiMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// One hook call. Made and filled by the hook handler; shared with a
// background run, which only reads it.
struct Request {
  std::string ID;
  std::string ContentType;
  std::string Body;
  // The texts and arrays of a payload decoded from Body. Declared before
  // the maps, so that it goes after them.
  ArenaSlot PayloadArena;
  ValueMap Headers;
  ValueMap Query;
  ValueMap Payload;
  // Null when the record was not made from an HTTP request.
  std::shared_ptr<const RawRequestData> RawRequest;
  bool AllowSignatureErrors = false;

  // Replace Headers / Query with a set map holding the first value of
  // every name that has one.
  void ParseHeaders(const MultiMap& headers);
  void ParseQuery(const MultiMap& query);
  // Set Payload from Body. Errors: "error parsing JSON array payload ...",
  // "error parsing JSON payload ..." (Payload unchanged); "error parsing
  // form payload ..." (Payload unchanged); "error parsing XML payload: ..."
  // (Payload unset).
  base::Error ParseJSONPayload();
  base::Error ParseFormPayload();
  base::Error ParseXMLPayload();

  // PayloadArena, made for a payload decoded from Body.
  Arena& BodyArena();
};

// Splits a raw query string (or form body) at "&" and ";", skipping empty
// pairs; a pair without "=" has the empty value; keys and values are
// percent-decoded with "+" as a space. Pairs with a malformed escape are
// dropped; the first such fault is returned in *first_error when given.
MultiMap ParseQueryString(std::string_view raw, base::Error* first_error = nullptr);

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_REQUEST_H_
