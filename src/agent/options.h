// The parsed command line that start-up hands, by value, to both run modes.
#pragma once

#include <memory>
#include <string>

#include "target/target.h"
#include "watch/cycle_requests.h"

namespace agent {

struct AgentOptions {
  std::string ConfigPath;
  bool Check = false;
  bool NoRelay = false;
  std::string StatusPath;
  std::string LanIf;
  // -backend after resolveBackend: "openwrt", "linux", or a name the user
  // typed, which every apply refuses (checkBackend).
  std::string Backend;
  // The host, chosen from Backend and the local file's "firewall_backend"
  // (which every script uses, whatever a cloud configuration names). For a
  // name neither host has, OpenWrt's, whose teardown fails harmlessly elsewhere.
  std::shared_ptr<const target::Target> Target;
  std::string Source;
  // -source as given, "" when absent: a reload reads the file as start-up did.
  std::string SourceFlag;
  bool Once = false;
  // Filled by SIGUSR1 (the OpenWrt hotplug script after an interface event);
  // each watch the run mode starts answers them. Absent when it could not be made.
  std::shared_ptr<watch::CycleRequests> CycleRequests;
  // Filled by SIGHUP ("/etc/init.d/va-duvov reload"): the local mode reads its
  // file again, the cloud mode polls at once. Absent when it could not be made.
  std::shared_ptr<watch::CycleRequests> Reloads;
};

}  // namespace agent
