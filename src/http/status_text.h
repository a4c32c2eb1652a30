// HTTP status codes the server knows, with their reason phrases.
#ifndef KESTRUM_HTTP_STATUS_TEXT_H_
#define KESTRUM_HTTP_STATUS_TEXT_H_

#include <cstdint>
#include <string_view>

namespace kestrum::http {

// The reason phrase of a known status code; empty for an unknown one.
std::string_view StatusText(int64_t code);

// True for the 62 codes that have a reason phrase.
inline bool IsKnownStatus(int64_t code) { return !StatusText(code).empty(); }

// True when a response with this status may carry a body (not 1xx, 204, 304).
inline bool BodyAllowedForStatus(int64_t code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace kestrum::http

#endif  // KESTRUM_HTTP_STATUS_TEXT_H_
