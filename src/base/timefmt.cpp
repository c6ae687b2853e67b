/*
 * Formats a time as RFC 3339 text in local time, using the zone offset that localtime_r reports.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <cstdlib>

namespace base {

std::string RFC3339(std::time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[96];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off) / 60;
    // Seconds become whole minutes, then hours and minutes: an offset of -19800 gives 330, printed
    // as -05:30.
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 60, off % 60);
  }
  return buf;
}

std::string RFC3339Now() { return RFC3339(std::time(nullptr)); }

}  // namespace base
