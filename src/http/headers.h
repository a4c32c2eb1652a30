// Header names and the header map that requests and responses carry.
#ifndef KESTRUM_HTTP_HEADERS_H_
#define KESTRUM_HTTP_HEADERS_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::http {

// Header name (canonical form) -> values in the order received or set.
using HeaderMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of `name` (already canonical), or empty.
std::string_view FirstHeader(const HeaderMap& headers, std::string_view name);

// The HTTP header name in canonical form: the first letter and every letter
// after '-' upper case, all other letters lower case. A name holding a byte
// that is not a letter, a digit or one of !#$%&'*+-.^_`|~ comes back as it is.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_HEADERS_H_
