// The Request record's header, query and body parsers.
#include "request/request.h"

#include <string>
#include <utility>

#include "base/format.h"
#include "base/hex.h"
#include "request/json.h"
#include "request/xml.h"

namespace kestrum::request {
namespace {

// A map holding the first value of every name that has one.
ValueMap FirstValues(const MultiMap& values) {
  ValueMap map = ValueMap::MakeSet();
  for (const auto& [name, list] : values) {
    if (!list.empty()) map.Insert(name, DynamicValue::String(list.front()));
  }
  return map;
}

// The white space skipped before looking for "[": the bytes that are
// white-space code points when read one by one, 0x85 and 0xA0 included.
bool IsPayloadSpace(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0;
}

// Percent-decodes `s` with "+" read as a space. A "%" not followed by two
// hex digits fails, naming the escape.
base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  if (size_t bad = base::PercentDecode(s, true, &out);
      bad != std::string_view::npos) {
    return base::Error::New(
        base::Format("invalid URL escape %q", s.substr(bad, 3)));
  }
  return out;
}

}  // namespace

MultiMap ParseQueryString(std::string_view raw, base::Error* first_error) {
  MultiMap result;
  while (!raw.empty()) {
    size_t end = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    base::Result<std::string> k = Unescape(key);
    base::Result<std::string> v =
        k.ok() ? Unescape(value) : base::Result<std::string>(k.error());
    if (!v.ok()) {
      if (first_error != nullptr && first_error->ok()) *first_error = v.error();
      continue;
    }
    result[std::move(*k)].push_back(std::move(*v));
  }
  return result;
}

void Request::ParseHeaders(const MultiMap& headers) {
  Headers = FirstValues(headers);
}

void Request::ParseQuery(const MultiMap& query) { Query = FirstValues(query); }

base::Error Request::ParseJSONPayload() {
  size_t first = 0;
  while (first < Body.size() &&
         IsPayloadSpace(static_cast<unsigned char>(Body[first]))) {
    ++first;
  }
  if (first < Body.size() && Body[first] == '[') {
    base::Result<DynamicValue> list = DecodeJSON(Body);
    if (!list.ok()) {
      return base::Error::New(
          base::Format("error parsing JSON array payload %+v", list.error()));
    }
    // Only JSON white space may precede a value, so a success here is the
    // list that the "[" starts.
    ValueMap payload = ValueMap::MakeSet();
    payload.Insert("root", std::move(*list));
    Payload = std::move(payload);
    return {};
  }
  base::Result<ValueMap> object = DecodeJSONObject(Body);
  if (!object.ok()) {
    return base::Error::New(
        base::Format("error parsing JSON payload %+v", object.error()));
  }
  Payload = std::move(*object);
  return {};
}

base::Error Request::ParseFormPayload() {
  base::Error error;
  MultiMap values = ParseQueryString(Body, &error);
  // All or nothing: one bad escape keeps every pair out of Payload.
  if (!error.ok()) {
    return base::Error::New(
        base::Format("error parsing form payload %+v", error));
  }
  Payload = FirstValues(values);
  return {};
}

base::Error Request::ParseXMLPayload() {
  base::Result<ValueMap> map = XMLToMap(Body);
  if (!map.ok()) {
    Payload = ValueMap();
    return base::Error::New(
        base::Format("error parsing XML payload: %+v", map.error()));
  }
  Payload = std::move(*map);
  return {};
}

}  // namespace kestrum::request
