// The health file (one JSON object) and the optional Prometheus text file,
// both rendered from one snapshot and replaced atomically at every cycle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "watch/peer_state.h"

namespace watch {

// What the run mode knows about the configuration in force; the watch asks
// for it at every cycle through a provider that may be called from its thread.
struct RunState {
  int64_t configVersion = 0;  // 0 in local mode
  std::string appliedAt;      // RFC 3339, "" before the first apply
  std::string applyError;     // "" when the last apply succeeded
  int64_t probationVersion = 0;
  std::string probationDeadline;
  std::string lastRollback;
};

struct PeerHealth {
  std::string name;
  std::string publicKey;
  PeerState state = PeerState::Absent;
  std::string endpoint;            // in force, "" when none
  std::string configuredEndpoint;  // as configured, "" when none
  int64_t latestHandshake = 0;     // Unix seconds, 0 when never
  int64_t handshakeAgeS = -1;      // -1 when never
  uint64_t rx = 0;
  uint64_t tx = 0;
  std::string allowedIPs;  // comma-separated, as the tunnel has them
};

// A failover group as its monitor last saw it.
struct FailoverHealth {
  std::string group;      // the preferred hub's name
  std::string active;     // the hub that holds the overlay
  std::vector<std::string> hubs;  // the group, preferred first
  uint64_t switches = 0;  // since the monitor started
  int64_t lastSwitch = 0;  // Unix seconds, 0 when never
  std::string lastReason;
};

struct Health {
  std::string role;
  std::string ifName;
  RunState run;
  uint64_t repairs = 0;
  uint64_t reresolves = 0;
  int64_t ts = 0;  // Unix seconds of this cycle
  int32_t watchSec = 0;
  int32_t staleSec = 0;
  std::vector<PeerHealth> peers;
  // Only a branch with standby hubs has a group; without one the file and
  // the metrics carry no failover entries at all.
  std::vector<FailoverHealth> failover;
};

std::string HealthJSON(const Health& h);
// Gauges and counters per peer (label peer = its name), the two counters, and
// per failover group its switches and active hub (labels group and hub).
std::string HealthMetrics(const Health& h);

}  // namespace watch
