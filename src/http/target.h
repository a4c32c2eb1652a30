// The request line's pieces: the target split into path, query and host,
// and the version check that tells 505 from 400.
#ifndef KESTRUM_HTTP_TARGET_H_
#define KESTRUM_HTTP_TARGET_H_

#include <string>
#include <string_view>

namespace kestrum::http {

// Splits a request target into the percent-decoded path, the raw query
// (without "?") and, for an absolute target ("http://host/p"), its host
// without user information. "*" is the path "*". False when the target is
// not one a server accepts (empty, no scheme before "://", a bad escape).
bool ParseTarget(std::string_view target, std::string* path,
                 std::string* query, std::string* host);

// Whether the start of `data` is a request line whose version has another
// major number than 1 ("HTTP/2.0").
bool OtherMajorVersion(std::string_view data);

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_TARGET_H_
