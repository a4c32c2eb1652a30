// JSON decoding into DynamicValue / ValueMap and the compact JSON rendering.
#ifndef KESTRUM_REQUEST_JSON_H_
#define KESTRUM_REQUEST_JSON_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "request/value.h"

namespace kestrum::request {

// The deepest nesting of arrays and objects that DecodeJSON accepts.
inline constexpr size_t kMaxJSONDepth = 1000;

// Decodes the first JSON value of `text`; whatever follows it is never read.
// Numbers keep their literal text, a key repeated in one object keeps its
// last value, and ill-formed UTF-8 in strings and keys (raw bytes or \u
// escapes forming lone surrogates) becomes U+FFFD. Fails with "EOF" when
// `text` holds only JSON white space, otherwise with a message naming the
// fault and its byte offset (also for nesting deeper than kMaxJSONDepth).
// Well-formed input in valid UTF-8 takes a fast path; the rest, and every
// error, goes through DecodeJSONCareful. With an arena, the fast path keeps
// the value's texts and arrays there (see DynamicValue).
base::Result<DynamicValue> DecodeJSON(std::string_view text,
                                      Arena* arena = nullptr);

// DecodeJSON's reference path, which reads the input one byte at a time:
// the same results and error messages for every input.
base::Result<DynamicValue> DecodeJSONCareful(std::string_view text);

// Decodes the first JSON value of `text` as an object: an object gives a set
// map of its members, null an unset map. A list or scalar fails with
// "cannot decode JSON <kind> into an object"; decoding errors as DecodeJSON.
base::Result<ValueMap> DecodeJSONObject(std::string_view text,
                                        Arena* arena = nullptr);

// Compact JSON with map keys in byte order; an unset map renders as null.
// Strings escape " \ and control bytes, <, > and & as \u003c \u003e \u0026,
// U+2028 and U+2029, and render each byte that is not valid UTF-8 as \ufffd.
std::string RenderJSON(const DynamicValue& value);
std::string RenderJSON(const ValueMap& map);

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_JSON_H_
