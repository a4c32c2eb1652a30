// JSON strings and time stamps for the process log's JSON form.
#include "base/log_json.h"

#include <cstdio>
#include <cstdlib>


namespace kestrum::base {
// Each field is zero-padded to its width, so the year 999 prints as 0999. The nanosecond part is
// not used: `millis` supplies the fraction. A failed snprintf appends nothing.
void AppendRFC3339Millis(std::string& out, const struct tm& local, int millis) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec, millis);
  if (n > 0) out.append(text, static_cast<size_t>(n));
  // tm_gmtoff is seconds east of UTC. A zero offset is written as Z, never as +00:00.
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // Whole minutes of the absolute offset. For example, 19800 seconds is 330 minutes and prints as
  // +05:30, while -12600 prints as -03:30. Leftover seconds are dropped.
  offset = std::labs(offset) / 60;
  n = std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 60,
                    offset % 60);
  if (n > 0) out.append(text, static_cast<size_t>(n));
}

}  // namespace kestrum::base
