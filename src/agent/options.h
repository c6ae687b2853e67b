// The parsed command line that start-up hands, by value, to both run modes.
#pragma once

#include <string>

namespace agent {

struct agentOptions {
  std::string ConfigPath;
  bool Check = false;
  bool NoRelay = false;
  std::string StatusPath;
  std::string LanIf;
  // "openwrt", "linux", or whatever other name the user typed.
  std::string Backend;
  std::string Source;
  bool Once = false;
};

}  // namespace agent
