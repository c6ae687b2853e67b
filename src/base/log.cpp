#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace base {

namespace {

// One call is one line: a line break or other control character in the
// message (text from the service or from a script's output) is written
// escaped, as \n, \r, \t or \xNN, so that it cannot forge a line of its own.
void appendEscaped(std::string& line, std::string_view msg) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : msg) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      line += ch;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
  }
}

}  // namespace

void LogLine(std::string_view msg) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char stamp[80];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = "va-duvov: ";
  line += stamp;
  // A message may end with the line break the logger would add.
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  appendEscaped(line, msg);
  line += '\n';
  // One write per line so lines of different threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view msg) {
  LogLine(msg);
  std::exit(1);
}

LogFunc StderrLog() {
  return [](const std::string& msg) { LogLine(msg); };
}

}  // namespace base
