// The pieces of the process log's JSON form: strings escaped so that any
// input stays one valid JSON string, and RFC 3339 time stamps.
#ifndef KESTRUM_BASE_LOG_JSON_H_
#define KESTRUM_BASE_LOG_JSON_H_

#include <ctime>
#include <string>
#include <string_view>

namespace kestrum::base {

// Appends `s` to `out` as a JSON string, quotes included. Quotes and
// backslashes are escaped, every control character (C0, DEL, C1) becomes a
// \u escape (\n, \r, \t by their short forms), as do U+2028 and U+2029;
// each byte that is not part of valid UTF-8 becomes \ufffd. The result is
// valid JSON and ASCII controls never appear raw, whatever `s` holds.
void AppendJSONString(std::string& out, std::string_view s);

// Appends `local` as RFC 3339 with milliseconds and the zone's offset:
// "2026-12-15T23:33:55.123+01:00", or "...Z" when the offset is zero.
// `millis` is 0..999.
void AppendRFC3339Millis(std::string& out, const struct tm& local, int millis);

}  // namespace kestrum::base

#endif  // KESTRUM_BASE_LOG_JSON_H_
