// The parsed command line that start-up hands, by value, to both run modes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "watch/cycle_requests.h"

namespace agent {

struct AgentOptions {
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
  // Filled by SIGUSR1 (the OpenWrt hotplug script after an interface event);
  // each watch the run mode starts answers them. Absent when it could not be made.
  std::shared_ptr<watch::CycleRequests> CycleRequests;
};

// Which kind of script a backend name asks for; nothing for an unknown name.
enum class ScriptBackend { OpenWrt, Linux };
inline std::optional<ScriptBackend> ParseScriptBackend(std::string_view name) {
  if (name == "openwrt") return ScriptBackend::OpenWrt;
  if (name == "linux") return ScriptBackend::Linux;
  return std::nullopt;
}

}  // namespace agent
