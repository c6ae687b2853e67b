// Values inside uci command lines stand between single quotes; a single quote
// inside one is closed, escaped and reopened, which uci's batch parser reads
// back as one quote.
#pragma once

#include <string>
#include <string_view>

namespace openwrt {

inline std::string uciValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace openwrt
