// Finding a multipart delimiter in part content, which is mostly binary.
#ifndef KESTRUM_REQUEST_DELIMITER_SEARCH_H_
#define KESTRUM_REQUEST_DELIMITER_SEARCH_H_

#include <cstddef>
#include <string_view>

namespace kestrum::request {

// The offset of the first occurrence of `delimiter` in `data`, or npos.
// Looks at 16 or 32 starting positions a step by their first and last
// bytes, and compares the whole delimiter only where both match. Gives what
// FindDelimiterPlain gives for every input.
size_t FindDelimiter(std::string_view data, std::string_view delimiter);

// The same by string_view::find (a memchr of the first byte, then a
// compare), the reference for FindDelimiter.
size_t FindDelimiterPlain(std::string_view data, std::string_view delimiter);

}  // namespace kestrum::request

#endif  // KESTRUM_REQUEST_DELIMITER_SEARCH_H_
