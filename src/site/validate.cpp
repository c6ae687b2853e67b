#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/format.h"
#include "site/config.h"
#include "site/validate_checks.h"

namespace site {

namespace {

// The kernel keeps interface names below IFNAMSIZ (16) bytes.
constexpr size_t kMaxIfNameLen = 15;

// uci section names hold only these; lan_if, a device name, may also hold "-" and ".".
bool nameChars(std::string_view s, bool deviceName) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || (deviceName && (c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// A newline or carriage return would end a script line early.
bool hasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

base::Status checkIfName(std::string_view ifName) {
  if (ifName.empty()) return {};
  if (!nameChars(ifName, false)) {
    return base::Fail(base::Errorf("if_name %q 只能由字母、数字和 _ 组成", ifName));
  }
  if (ifName.size() > kMaxIfNameLen) {
    return base::Fail(base::Errorf("if_name %q 超过 15 字节（内核网卡名上限）", ifName));
  }
  return {};
}

base::Status checkLanIf(std::string_view lanIf) {
  if (lanIf.empty()) return {};
  if (!nameChars(lanIf, true)) {
    return base::Fail(base::Errorf("lan_if %q 只能由字母、数字、_、- 和 . 组成", lanIf));
  }
  if (lanIf.size() > kMaxIfNameLen) {
    return base::Fail(base::Errorf("lan_if %q 超过 15 字节（内核网卡名上限）", lanIf));
  }
  return {};
}

// The apply script recreates network.<if_name> as a WireGuard interface and
// puts it in the tunnel zone: the router's own networks must never be it.
base::Status checkRouterNetworks(std::string_view ifName) {
  for (std::string_view own : {"loopback", "lan", "wan", "wan6", "globals"}) {
    if (ifName == own) {
      return base::Fail(base::Errorf("if_name %q 是路由器自己的网络，不能用作隧道接口", ifName));
    }
  }
  return {};
}

base::Status checkScriptSafe(const Config& c) {
  VA_TRY(checkIfName(c.IfName));
  VA_TRY(checkLanIf(c.LanIf));
  // The key itself never goes into a message.
  if (hasControl(c.PrivateKey)) return base::Fail(base::Errorf("private_key 含有控制字符"));
  if (hasControl(c.LocalLANNet)) {
    return base::Fail(base::Errorf("local_lan_net %q 含有控制字符", c.LocalLANNet));
  }
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const Peer& p = c.Peers[i];
    // The name goes in quoted here: bare, its own control characters would break the message.
    if (hasControl(p.Name)) {
      return base::Fail(base::Errorf("peers[%d] name %q 含有控制字符", i, p.Name));
    }
    if (hasControl(p.PublicKey)) {
      return base::Fail(
          base::Errorf("peers[%d] (%s) public_key %q 含有控制字符", i, p.Name, p.PublicKey));
    }
    if (hasControl(p.Endpoint)) {
      return base::Fail(
          base::Errorf("peers[%d] (%s) endpoint %q 含有控制字符", i, p.Name, p.Endpoint));
    }
  }
  if (c.role() == SiteRole::Relay) {
    for (size_t j = 0; j < c.Relay.Forwards.size(); ++j) {
      const Forward& f = c.Relay.Forwards[j];
      if (hasControl(f.From)) {
        return base::Fail(base::Errorf("relay.forwards[%d].from %q 含有控制字符", j, f.From));
      }
      if (hasControl(f.To)) {
        return base::Fail(base::Errorf("relay.forwards[%d].to %q 含有控制字符", j, f.To));
      }
    }
  }
  return {};
}

base::Status checkPeers(const Config& c, SiteRole role) {
  // Virtual net text to the name of the first peer that used it.
  std::unordered_map<std::string_view, std::string_view> seen;
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const Peer& p = c.Peers[i];
    if (p.Name.empty()) {
      return base::Fail(base::Errorf("peers[%d] 缺 name（排障和广播要用，不能省）", i));
    }
    if (p.PublicKey.empty()) {
      return base::Fail(base::Errorf("peers[%d] (%s) 缺 public_key", i, p.Name));
    }
    if (roleNeedsVirtualNet(role) && p.VirtualNet.empty()) {
      return base::Fail(
          base::Errorf("role=%s 时 peers[%d] (%s) 必须填 virtual_net", c.Role, i, p.Name));
    }
    if (!p.VirtualNet.empty()) {
      if (auto vn = addr::ParsePrefix(p.VirtualNet); !vn) {
        return base::Fail(base::Errorf("peers[%d] (%s) virtual_net %q 非法：%w", i, p.Name,
                                       p.VirtualNet, vn.error()));
      }
      auto [it, fresh] = seen.try_emplace(p.VirtualNet, p.Name);
      if (!fresh) {
        return base::Fail(base::Errorf("peers[%d] (%s) 与 %s 用了同一个 virtual_net %s", i,
                                       p.Name, it->second, p.VirtualNet));
      }
    }
    if (!p.LANNet.empty()) {
      if (auto ln = addr::ParsePrefix(p.LANNet); !ln) {
        return base::Fail(base::Errorf("peers[%d] (%s) lan_net %q 非法：%w", i, p.Name,
                                       p.LANNet, ln.error()));
      }
    }
    if (!p.Endpoint.empty()) {
      if (auto hp = addr::splitHostPort(p.Endpoint); !hp) {
        return base::Fail(base::Errorf("peers[%d] (%s) endpoint %q 非法：%w", i, p.Name,
                                       p.Endpoint, hp.error()));
      }
    }
  }
  return {};
}

// The standby hubs are probed at their tunnel address (IPv4 ICMP), and each
// must be a hub other than via and the standbys before it.
base::Status checkStandby(const Config& c) {
  const Transit& t = c.Transit;
  if (t.Standby.size() > kMaxStandby) {
    return base::Fail(base::Errorf("transit.standby 最多 %d 个，现在 %d 个", kMaxStandby, t.Standby.size()));
  }
  for (size_t i = 0; i < t.Standby.size(); ++i) {
    const std::string& name = t.Standby[i];
    const Peer* p = c.peerByName(name);
    if (p == nullptr) return base::Fail(base::Errorf("transit.standby[%d] = %q 不在 peers 里", i, name));
    auto vn = addr::ParsePrefix(p->VirtualNet);
    if (!vn || !vn->addr().Is4()) {
      return base::Fail(base::Errorf(
          "transit.standby[%d] (%s) 必须填 IPv4 的 virtual_net，否则算不出它的隧道地址", i, name));
    }
    if (name == c.transitVia() || std::find(t.Standby.begin(), t.Standby.begin() + i, name) != t.Standby.begin() + i) {
      return base::Fail(base::Errorf("transit.standby[%d] (%s) 与 transit.via 或前面的备用 hub 重复", i, name));
    }
  }
  if (!t.Standby.empty()) {
    auto vn = addr::ParsePrefix(c.peerByName(c.transitVia())->VirtualNet);
    if (!vn || !vn->addr().Is4()) {
      return base::Fail(base::Errorf("transit.via (%s) 有备用 hub 时必须填 IPv4 的 virtual_net", c.transitVia()));
    }
  }
  if (t.ProbeMS != 0 && (t.ProbeMS < kMinProbeMS || t.ProbeMS > kMaxProbeMS)) {
    return base::Fail(base::Errorf("transit.probe_ms %d 越界（%d–%d）", t.ProbeMS, kMinProbeMS, kMaxProbeMS));
  }
  if (t.ProbeMisses < 0 || t.ProbeMisses > kMaxProbeMisses) {
    return base::Fail(base::Errorf("transit.probe_misses %d 越界（1–%d）", t.ProbeMisses, kMaxProbeMisses));
  }
  if (t.HolddownSec < 0 || t.HolddownSec > kMaxHolddownSec) {
    return base::Fail(base::Errorf("transit.holddown_sec %d 越界（1–%d）", t.HolddownSec, kMaxHolddownSec));
  }
  return {};
}

base::Status checkTransit(const Config& c, SiteRole role) {
  if (!c.Transit.Enable) return {};
  if (role != SiteRole::Branch) {
    return base::Fail(base::Errorf("transit 只用于 branch（hub/relay 本身就是别人的中转点）"));
  }
  const Peer* via = c.peerByName(c.transitVia());
  if (via == nullptr) {
    return base::Fail(base::Errorf("transit.via = %q 不在 peers 里", c.transitVia()));
  }
  if (via->VirtualNet.empty()) {
    return base::Fail(
        base::Errorf("transit.via (%s) 必须填 virtual_net，否则算不出它的隧道地址", via->Name));
  }
  return checkStandby(c);
}

// Each broadcast port costs the relay a thread and three sockets.
constexpr size_t kMaxBroadcastPorts = 16;

base::Status checkPortList(const char* field, const std::vector<int32_t>& ports) {
  for (size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] < 1 || ports[i] > 65535) {
      return base::Fail(base::Errorf("%s[%d] 端口 %d 越界", field, i, ports[i]));
    }
  }
  return {};
}

// The ports of a relay that is off are never opened: a stored file or plan
// that keeps them loads as before.
base::Status checkBroadcastPorts(const Config& c) {
  const Broadcast& b = c.Broadcast;
  if (!b.Enable) return {};
  if (auto st = checkPortList("broadcast.ports", b.Ports); !st) return st;
  if (auto st = checkPortList("broadcast.extra_ports", b.ExtraPorts); !st) return st;
  std::vector<int32_t> all(b.Ports.begin(), b.Ports.end());
  all.insert(all.end(), b.ExtraPorts.begin(), b.ExtraPorts.end());
  if (size_t n = addr::UniquePorts(all).size(); n > kMaxBroadcastPorts) {
    return base::Fail(base::Errorf(
        "broadcast.ports 与 broadcast.extra_ports 共 %d 个端口，最多 16 个", n));
  }
  return {};
}

}  // namespace

base::Status Config::Validate() const {
  const std::optional<SiteRole> role = ParseRole(Role);
  if (!role) return base::Fail(base::Errorf("role 必须是 branch/hub/relay，现在是 %q", Role));
  if (auto p = addr::ParsePrefix(Address); !p) {
    return base::Fail(base::Errorf("address %q 不是合法网段：%w", Address, p.error()));
  }
  if (PrivateKey.empty()) {
    return base::Fail(
        base::Errorf("private_key 为空（三种角色都需要，relay 也是隧道的一端）"));
  }
  if (*role == SiteRole::Branch && (HubEndpoint.empty() || HubPublicKey.empty())) {
    return base::Fail(base::Errorf("branch 必须填 hub_endpoint 和 hub_public_key"));
  }
  if (Peers.empty() && *role != SiteRole::Relay) {
    return base::Fail(
        base::Errorf("peers 为空：hub 至少要有一个站点，branch 至少要指向 hub"));
  }
  if (auto st = detail::checkSizes(*this, *role); !st) return st;
  if (auto st = checkPeers(*this, *role); !st) return st;
  if (auto st = detail::checkNetKinds(*this); !st) return st;
  if (auto st = checkBroadcastPorts(*this); !st) return st;
  if (auto st = checkTransit(*this, *role); !st) return st;
  if (*role == SiteRole::Relay) {
    if (auto st = detail::checkForwards(*this); !st) return st;
    if (Relay.Compact) {
      if (auto st = detail::checkCompact(*this); !st) return st;
    }
  }
  if (auto st = checkScriptSafe(*this); !st) return st;
  return checkRouterNetworks(IfName);
}

base::Status CheckInterfaceNames(std::string_view ifName, std::string_view lanIf) {
  VA_TRY(checkIfName(ifName));
  VA_TRY(checkRouterNetworks(ifName));
  return checkLanIf(lanIf);
}

base::Status CheckLanIf(std::string_view lanIf) { return checkLanIf(lanIf); }

}  // namespace site
