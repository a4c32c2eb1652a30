// Conversion of an XML document into a ValueMap.
#ifndef KESTRUM_REQUEST_XML_H_
#define KESTRUM_REQUEST_XML_H_

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "request/value.h"

namespace kestrum::request {

// The deepest element nesting that XMLToMap accepts.
inline constexpr size_t kMaxXMLDepth = 1000;

// Converts `body` into a set map with one entry: the root element's local
// name and its value. An element's value is its text when it holds a text
// before any attribute or child, else a map of "-attr" entries, children
// (repeated names form lists) and "#text", else "". Everything before the
// root is skipped; reading stops at the root's end tag. Fails with "EOF"
// when the input ends before any start tag, and with "XML syntax error on
// line N: ..." for malformed input, a version other than 1.0, an encoding
// other than UTF-8, entity declarations and nesting beyond kMaxXMLDepth.
// With an arena, the map's texts and arrays are kept there (see
// DynamicValue).
base::Result<ValueMap> XMLToMap(std::string_view body, Arena* arena = nullptr);

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_XML_H_
