#include "agent/script.h"


namespace agent {

std::string lanIfOf(std::string_view flagLanIf, std::string_view cfgLanIf) {
  if (!flagLanIf.empty()) return std::string(flagLanIf);
  if (!cfgLanIf.empty()) return std::string(cfgLanIf);
  return "br-lan";
}

}  // namespace agent
