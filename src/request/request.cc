// The Request record's header, query and body parsers.
#include "request/request.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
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

// The value of each byte as a hex digit, or -1.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                      : -1;
  }
  return table;
}();

int HexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// The fault of a "%" at `bad` in `s` that two hex digits do not follow.
base::Error EscapeError(std::string_view s, size_t bad) {
  return base::Error::New(
      base::Format("invalid URL escape %q", s.substr(bad, 3)));
}

// Percent-decodes `s` into *out (reusing its capacity) with "+" read as a
// space. Returns npos, or the offset of the first "%" not followed by two hex
// digits.
size_t Unescape(std::string_view s, std::string* out) {
  out->resize(s.size());
  char* o = out->data();
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    char c = *p;
    if (c == '%') {
      int hi = end - p > 1 ? HexValue(p[1]) : -1;
      int lo = end - p > 2 ? HexValue(p[2]) : -1;
      if (hi < 0 || lo < 0) {
        out->resize(static_cast<size_t>(o - out->data()));
        return static_cast<size_t>(p - s.data());
      }
      *o++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      *o++ = c == '+' ? ' ' : c;
      ++p;
    }
  }
  out->resize(static_cast<size_t>(o - out->data()));
  return std::string_view::npos;
}

// The offset of the first "%" in `s` not followed by two hex digits, or
// npos: Unescape's verdict without its output.
size_t FirstBadEscape(std::string_view s) {
  for (size_t at = s.find('%'); at != std::string_view::npos;
       at = s.find('%', at + 3)) {
    if (at + 2 >= s.size() || HexValue(s[at + 1]) < 0 ||
        HexValue(s[at + 2]) < 0) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Walks the pairs of a query string or form body: split at "&" and ";",
// empty pairs skipped, then at the first "=". Each separator is found with
// memchr, the next "&" and the next ";" remembered until passed, so every
// byte is looked at a bounded number of times however the two interleave.
class PairSplitter {
 public:
  explicit PairSplitter(std::string_view raw)
      : at_(raw.data()), end_(raw.data() + raw.size()) {}

  // The next non-empty pair split at its first "=" (value empty when there
  // is none); false at the end.
  bool Next(std::string_view* key, std::string_view* value) {
    while (at_ < end_) {
      const char* stop = NextSeparator();
      std::string_view pair(at_, static_cast<size_t>(stop - at_));
      at_ = stop == end_ ? end_ : stop + 1;
      if (pair.empty()) continue;
      const void* eq = std::memchr(pair.data(), '=', pair.size());
      if (eq == nullptr) {
        *key = pair;
        *value = std::string_view();
      } else {
        size_t split = static_cast<size_t>(static_cast<const char*>(eq) -
                                           pair.data());
        *key = pair.substr(0, split);
        *value = pair.substr(split + 1);
      }
      return true;
    }
    return false;
  }

 private:
  // The first "&" or ";" at or after at_, or end_. A remembered hit at
  // end_ means there is none left.
  const char* NextSeparator() {
    if (amp_ == nullptr || amp_ < at_) amp_ = Find('&');
    if (semi_ == nullptr || semi_ < at_) semi_ = Find(';');
    return std::min(amp_, semi_);
  }

  const char* Find(char c) const {
    const void* hit = std::memchr(at_, c, static_cast<size_t>(end_ - at_));
    return hit == nullptr ? end_ : static_cast<const char*>(hit);
  }

  const char* at_;
  const char* end_;
  const char* amp_ = nullptr;  // null until first searched
  const char* semi_ = nullptr;
};

}  // namespace

MultiMap ParseQueryString(std::string_view raw, base::Error* first_error) {
  MultiMap result;
  PairSplitter pairs(raw);
  std::string_view key, value;
  std::string k, v;
  while (pairs.Next(&key, &value)) {
    size_t bad = Unescape(key, &k);
    std::string_view faulty = key;
    if (bad == std::string_view::npos) {
      bad = Unescape(value, &v);
      faulty = value;
    }
    if (bad != std::string_view::npos) {
      if (first_error != nullptr && first_error->ok()) {
        *first_error = EscapeError(faulty, bad);
      }
      continue;
    }
    auto it = result.lower_bound(k);
    if (it == result.end() || it->first != k) {
      it = result.emplace_hint(it, k, std::vector<std::string>());
    }
    it->second.push_back(v);
  }
  return result;
}

void Request::ParseHeaders(const MultiMap& headers) {
  Headers = FirstValues(headers);
}

void Request::ParseQuery(const MultiMap& query) { Query = FirstValues(query); }

Arena& Request::BodyArena() {
  // A decoded tree takes about three times its text: one block mostly.
  return PayloadArena.Get(3 * Body.size());
}

base::Error Request::ParseJSONPayload() {
  size_t first = 0;
  while (first < Body.size() &&
         IsPayloadSpace(static_cast<unsigned char>(Body[first]))) {
    ++first;
  }
  if (first < Body.size() && Body[first] == '[') {
    base::Result<DynamicValue> list = DecodeJSON(Body, &BodyArena());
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
  base::Result<ValueMap> object = DecodeJSONObject(Body, &BodyArena());
  if (!object.ok()) {
    return base::Error::New(
        base::Format("error parsing JSON payload %+v", object.error()));
  }
  Payload = std::move(*object);
  return {};
}

// The form is decoded straight into the payload map: only the first value
// of a name is stored, and later values are only checked for bad escapes.
base::Error Request::ParseFormPayload() {
  Arena& arena = BodyArena();
  ValueMap payload = ValueMap::MakeSet(nullptr, nullptr, &arena);
  PairSplitter pairs(Body);
  std::string_view key, value;
  std::string k, v;
  while (pairs.Next(&key, &value)) {
    size_t bad = Unescape(key, &k);
    base::Error error;
    if (bad != std::string_view::npos) {
      error = EscapeError(key, bad);
    } else if (payload.Find(k) != nullptr) {
      bad = FirstBadEscape(value);
      if (bad != std::string_view::npos) error = EscapeError(value, bad);
    } else {
      bad = Unescape(value, &v);
      if (bad != std::string_view::npos) {
        error = EscapeError(value, bad);
      } else {
        payload.Insert(k, DynamicValue::StringIn(arena, v));
      }
    }
    // All or nothing: one bad escape keeps every pair out of Payload, and
    // only the first one is told.
    if (!error.ok()) {
      return base::Error::New(
          base::Format("error parsing form payload %+v", error));
    }
  }
  Payload = std::move(payload);
  return {};
}

base::Error Request::ParseXMLPayload() {
  base::Result<ValueMap> map = XMLToMap(Body, &BodyArena());
  if (!map.ok()) {
    Payload = ValueMap();
    return base::Error::New(
        base::Format("error parsing XML payload: %+v", map.error()));
  }
  Payload = std::move(*map);
  return {};
}

}  // namespace kestrum::request
