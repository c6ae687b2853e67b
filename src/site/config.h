// The site configuration records shared by every part of the agent. Records
// are plain values; the operations declared here live in the files named
// beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "site/role.h"

namespace site {

// A list that remembers whether it was read from an explicit [] (written back
// as []) or was absent or null (written back as null), as the cache format
// requires for lists that are not omitted when empty.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit on purpose
  // True when the list exists though empty (read from []); a non-empty list always exists.
  bool nonNil = false;
  bool IsNil() const { return this->empty() && !nonNil; }
};

// Every site's virtual net lies inside this block.
inline constexpr std::string_view kOverlayBlock = "10.66.0.0/16";
// The tunnel interface when the configuration names none.
inline constexpr std::string_view kDefaultIfName = "wg0";
// Seconds between keepalives of a branch or relay whose peer sets none.
inline constexpr int32_t kDefaultKeepalive = 25;

struct Peer {
  std::string Name;
  std::string PublicKey;
  std::string Endpoint;
  std::string LANNet;
  std::string VirtualNet;
  int32_t Keepalive = 0;
  bool operator==(const Peer&) const = default;
};

struct Broadcast {
  bool Enable = false;
  List<int32_t> Ports;
  List<int32_t> ExtraPorts;
  bool operator==(const Broadcast&) const = default;
};

struct Transit {
  bool Enable = false;
  std::string Via;
  // Hubs that take the overlay over when via stops answering, in order of
  // preference; the probe settings are 0 for their defaults.
  List<std::string> Standby;
  int32_t ProbeMS = 0;
  int32_t ProbeMisses = 0;
  int32_t HolddownSec = 0;
  bool operator==(const Transit&) const = default;
};

// A failover group's limits and defaults.
inline constexpr size_t kMaxStandby = 4;
inline constexpr int32_t kDefaultProbeMS = 200;
inline constexpr int32_t kMinProbeMS = 50;
inline constexpr int32_t kMaxProbeMS = 5000;
inline constexpr int32_t kDefaultProbeMisses = 3;
inline constexpr int32_t kMaxProbeMisses = 20;
inline constexpr int32_t kDefaultHolddownSec = 30;
inline constexpr int32_t kMaxHolddownSec = 3600;

// The hubs a transit branch fails over between, preferred first, with the
// probe settings in force.
struct FailoverGroup {
  std::vector<Peer> hubs;
  int32_t probeMS = kDefaultProbeMS;
  int32_t probeMisses = kDefaultProbeMisses;
  int32_t holddownSec = kDefaultHolddownSec;
};

struct Forward {
  std::string From;
  std::string To;
  List<int32_t> Ports;
  bool operator==(const Forward&) const = default;
};

struct RelayGroup {
  std::string Name;
  List<std::string> Nets;
  bool operator==(const RelayGroup&) const = default;
};

struct RelayConfig {
  List<Forward> Forwards;
  bool Strict = false;
  List<RelayGroup> Groups;
  // Strict mode from sets: the table grows with peers + forwards, not peers².
  bool Compact = false;
  bool operator==(const RelayConfig&) const = default;
};

struct Config {
  std::string Role;  // "branch", "hub" or "relay": see roleOf
  std::string IfName;
  std::string FirewallBackend;
  std::string LanIf;
  int32_t ListenPort = 0;
  std::string Address;
  std::string PrivateKey;
  std::string LocalLANNet;
  std::string HubPublicKey;
  std::string HubEndpoint;
  int32_t MTU = 0;
  List<Peer> Peers;
  site::Broadcast Broadcast;
  site::Transit Transit;
  RelayConfig Relay;

  bool operator==(const Config&) const = default;

  // validate.cpp
  [[nodiscard]] base::Status Validate() const;

  // peers.cpp: the lookups every target shares.
  std::string transitVia() const;
  const Peer* peerByName(std::string_view name) const;
  bool isTransitVia(const Peer& p) const;
  std::vector<std::string> allowedIPsFor(const Peer& p) const;
  std::vector<Peer> activePeers() const;
  std::vector<Peer> sortedPeers() const;
  std::vector<std::string> PeerIPs() const;
  // The failover group of a transit branch with standby hubs; nothing
  // otherwise (a configuration that passed validation).
  std::optional<FailoverGroup> failoverGroup() const;
  // The peer's keepalive, or the default for a site that sits behind NAT.
  int32_t keepaliveFor(const Peer& p) const;
  // The role as an enum; a text that did not pass validation counts as a hub.
  SiteRole role() const { return ParseRole(Role).value_or(SiteRole::Hub); }
  Firewall firewall() const { return ParseFirewall(FirewallBackend); }
};

inline constexpr int32_t kDefaultWatchSec = 10;
inline constexpr int32_t kMaxWatchSec = 3600;
inline constexpr int32_t kDefaultStaleSec = 180;
inline constexpr int32_t kMaxStaleSec = 86400;
// The agent's directory for files that other programs on the device read:
// root's alone, so no other user can plant anything at their names.
inline constexpr std::string_view kRunDir = "/var/run/va-duvov";
inline constexpr std::string_view kDefaultHealthFile = "/var/run/va-duvov/health.json";
static_assert(kDefaultHealthFile.starts_with(kRunDir));

// The local configuration file: its own keys, then the embedded Config's keys
// at the top level of the same object.
struct LocalConfig {
  std::string Source;
  std::string VigildConfig;
  int32_t PollSec = 0;
  // Seconds a cloud change has to prove that the service is still reachable
  // before it is rolled back; 0 turns that off. Absent: kDefaultConfirmSec.
  std::optional<int32_t> ConfirmSec;
  std::string KeyFile;
  std::string StateDir;
  std::string Server;
  std::string Token;
  // The watch task: seconds between cycles (0 turns it off), seconds after
  // which a silent peer counts as stale, the health file and the optional
  // Prometheus text file ("" = none).
  int32_t WatchSec = kDefaultWatchSec;
  int32_t StaleSec = kDefaultStaleSec;
  std::string HealthFile = std::string(kDefaultHealthFile);
  std::string MetricsFile;
  Config Cfg;

  bool operator==(const LocalConfig&) const = default;

  // local_config.cpp: fills Server and Token in place.
  [[nodiscard]] base::Status ResolveServer();
};

inline constexpr int32_t kDefaultConfirmSec = 180;
inline constexpr int32_t kMaxConfirmSec = 86400;

// What the credentials file of qv-vigild holds for us.
struct VigildCred {
  std::string Server;
  std::string Token;
};

// local_config.cpp
std::vector<int32_t> DefaultBroadcastPorts();
// Reads, parses and defaults the file; a file source is also validated, and
// its record is returned beside the validation error.
struct LoadResult {
  LocalConfig local;
  std::optional<base::Error> err;
};
LoadResult LoadLocal(const std::string& path);
// The bounds of watch_sec, stale_sec, health_file and metrics_file.
[[nodiscard]] base::Status CheckWatchKeys(const LocalConfig& lc);

// validate.cpp: the rules of Validate for if_name and lan_if, for names that
// reach the scripts without a whole configuration (the local file in cloud
// mode, the -lan-if flag).
[[nodiscard]] base::Status CheckInterfaceNames(std::string_view ifName, std::string_view lanIf);
[[nodiscard]] base::Status CheckLanIf(std::string_view lanIf);
// Fills the defaults of a site configuration (if_name, listen_port, mtu, broadcast ports).
void ApplyConfigDefaults(Config& c);

}  // namespace site
