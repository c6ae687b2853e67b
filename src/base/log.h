// Log lines on standard error: "va-duvov: YYYY/MM/DD HH:MM:SS msg", one write
// and one line each (control characters in msg are written escaped).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

// A sink for log lines; relays and run modes take one so tests can capture them.
using LogFunc = std::function<void(const std::string& msg)>;

void LogLine(std::string_view msg);
[[noreturn]] void FatalLine(std::string_view msg);

template <class... A>
void Logf(FormatString<A...> fmt, const A&... a) {
  LogLine(Sprintf(fmt, a...));
}

template <class... A>
[[noreturn]] void Fatalf(FormatString<A...> fmt, const A&... a) {
  FatalLine(Sprintf(fmt, a...));
}

// The process log as a LogFunc.
LogFunc StderrLog();

}  // namespace base
