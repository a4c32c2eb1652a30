// The pieces of the process log's JSON form: strings (base/json_string.h)
// and RFC 3339 time stamps.
#ifndef KESTRUM_BASE_LOG_JSON_H_
#define KESTRUM_BASE_LOG_JSON_H_

#include <ctime>
#include <string>
#include <string_view>

#include "base/json_string.h"

namespace kestrum::base {

// Appends `local` as RFC 3339 with milliseconds and the zone's offset:
// "2026-12-15T23:33:55.123+01:00", or "...Z" when the offset is zero.
// `millis` is 0..999.
void AppendRFC3339Millis(std::string& out, const struct tm& local, int millis);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_LOG_JSON_H_
