// The fast JSON decoder: one pass over the bytes that builds the value tree
// as it goes, for the common input that needs none of the careful decoder's
// repairs.
#ifndef KESTRUM_REQUEST_JSON_FAST_H_
#define KESTRUM_REQUEST_JSON_FAST_H_

#include <optional>
#include <string_view>

#include "request/value.h"

namespace kestrum::request {

// Decodes the first JSON value of `text` when it is well-formed, its
// strings and keys are valid UTF-8 without lone surrogate escapes, and it
// nests no deeper than kMaxJSONDepth. Any other input gives nullopt, and the
// caller falls back to the careful decoder, which repairs or reports it. A
// value returned here equals the careful decoder's for the same text. With
// an arena, the value's texts and arrays are kept there.
std::optional<DynamicValue> DecodeJSONFast(std::string_view text,
                                           Arena* arena = nullptr);

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_JSON_FAST_H_
