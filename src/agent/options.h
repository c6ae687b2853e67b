// The parsed command line that start-up hands, by value, to both run modes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct agentOptions {
  std::string ConfigPath;
  bool Check = false;
  bool NoRelay = false;
  std::string StatusPath;
  std::string LanIf;
  // "openwrt", "linux", or whatever other name the user typed: see ParseScriptBackend.
  std::string Backend;
  // The local file's "firewall_backend": every script uses it, whatever
  // firewall backend a cloud configuration names.
  std::string FileFirewallBackend;
  std::string Source;
  bool Once = false;
};

// Which kind of script a backend name asks for; nothing for an unknown name.
enum class ScriptBackend { OpenWrt, Linux };
inline std::optional<ScriptBackend> ParseScriptBackend(std::string_view name) {
  if (name == "openwrt") return ScriptBackend::OpenWrt;
  if (name == "linux") return ScriptBackend::Linux;
  return std::nullopt;
}

}  // namespace agent
