// The apply script of an OpenWrt site.
#include <string>

#include "base/format.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"

namespace openwrt {

namespace {

// The batch input holds the commands without their leading "uci ".
void appendBatchLines(std::string& out, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::string_view v = l;
    if (v.starts_with("uci ")) v.remove_prefix(4);
    out += v;
    out += '\n';
  }
}

}  // namespace

std::string iptBlock(std::string_view path, std::string_view rules) {
  std::string out;
  out += base::Sprintf("cat > %s <<'IPT'\n", path);
  out += "#!/bin/sh\n";
  out += rules;
  out += "exit 0\n";
  out += "IPT\n";
  out += base::Sprintf("if sh -n %s 2>%s.err; then\n\tsh %s\nelse\n", path, path, path);
  out += base::Sprintf(
      "\tlogger -t va-duvov 'iptables 规则预检失败，保留原有规则（详见 %s.err）' 2>/dev/null || true\nfi\n", path);
  return out;
}

namespace {

// The script without its peers and rules, and each peer's share of the uci
// batches, rounded up: enough to write the script without regrowing.
constexpr size_t kScriptBytes = 8192;
constexpr size_t kPeerBytes = 640;

void appendInterface(std::string& out, const site::Config& c) {
  out += "# 1. WireGuard 接口（uci 方式，让 netifd 管生命周期）\n";
  // A network of the router's own under that name (wan, a second uplink …) is
  // never rewritten into the tunnel.
  out += base::Sprintf(
      "if uci -q get network.%s >/dev/null && [ \"$(uci -q get network.%s.proto)\" != wireguard ]; then "
      "echo 'if_name %s：network.%s 已存在且不是 wireguard 接口，不覆盖' >&2; exit 1; fi\n",
      c.IfName, c.IfName, c.IfName, c.IfName);
  // The batch clears the first kPeerSlots slots only; any slot above them
  // left by a larger peer list would keep a revoked site in the tunnel.
  out += base::Sprintf("# %d 号起的旧对端段逐个删到第一个空位为止，随下面的 commit 一并生效\n", kPeerSlots);
  out += base::Sprintf(
      "i=%d; while uci -q get network.%s_peer$i >/dev/null 2>&1; do uci -q delete network.%s_peer$i || break; "
      "i=$((i+1)); done\n",
      kPeerSlots, c.IfName, c.IfName);
  out += "uci -q batch <<'UCI'\n";
  appendBatchLines(out, UCICommands(c));
  out += "commit network\nUCI\n";
  // uci -q batch skips the lines it refuses and still ends with success.
  out += base::Sprintf(
      "[ \"$(uci -q get network.%s.proto)\" = wireguard ] || "
      "{ echo 'if_name %s：uci 没有建成 wireguard 接口 network.%s' >&2; exit 1; }\n\n",
      c.IfName, c.IfName, c.IfName);
}

void appendFirewall(std::string& out, const site::Config& c) {
  out += "# 2. 防火墙 zone（fw4 会重建自己的表，必须走 uci）\n";
  out += "uci -q batch <<'UCI'\n";
  appendBatchLines(out, FirewallCommands(c));
  appendBatchLines(out, AllowPortCommands(c));
  appendBatchLines(out, BroadcastAllowCommands(c));
  out += "commit firewall\nUCI\n\n";
}

void appendRules(std::string& out, const site::Config& c, std::string_view lanIf, std::string_view lanIP) {
  switch (c.firewall()) {
    case site::Firewall::Iptables:
      if (const std::string r = IptablesRules(c, lanIf, lanIP); !r.empty()) {
        out += "# 5. 地址映射（iptables NETMAP 版）\n";
        out += iptBlock(kIptRulesPath, r);
        out += "\n";
      }
      return;
    case site::Firewall::Nftables: {
      // Each heading goes in first and is taken back when its table is empty.
      size_t mark = out.size();
      out += "# 5. 地址映射（虚拟网段 ↔ 真实内网）\n";
      if (relayhost::appendNftBlock(out, kNftRulesPath, kMappingTable,
                         [&](std::string& o) { AppendNftRules(o, c, lanIf, lanIP); })) {
        out += "\n";
      } else {
        out.resize(mark);
      }
      mark = out.size();
      out += "# 5b. 中转转发（MSS / 端口收敛 / 严格白名单）\n";
      if (relayhost::appendNftBlock(out, relayhost::kRelayRulesPath, relayhost::kRelayTable, [&](std::string& o) { relayhost::AppendRelayNftRules(o, c); })) {
        out += "\n";
      } else {
        out.resize(mark);
      }
      return;
    }
  }
}

void appendRouting(std::string& out, const site::Config& c) {
  const site::SiteRole role = c.role();
  if (role != site::SiteRole::Branch) {
    out += "# 6. 转发开关。fw4 有 forwarding 规则时会自己置 1，这里兜底，\n";
    out += "#    防止「fw4 还没 reload 完、包已经到了」的空窗期被丢。\n";
    out += "echo 1 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true\n\n";
  }
  if (role != site::SiteRole::Relay) {
    out += "# 7. 一条保活用的静态路由：保证隧道空载时也有流量，NAT 表项不过期\n";
    out += "#    （PersistentKeepalive 只保 WireGuard 的会话，保不住 4G 侧的 NAT）\n";
    if (!c.Transit.Enable) out += base::Sprintf("ip route replace %s dev %s 2>/dev/null || true\n", site::kOverlayBlock, c.IfName);
  }
}

}  // namespace

void AppendApply(std::string& out, const site::Config& c, std::string_view lanIf, std::string_view lanIP) {
  out.reserve(out.size() + kScriptBytes + c.Peers.size() * kPeerBytes + relayhost::RelayNftRulesSizeHint(c));
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成，请勿手工编辑——下次启动会被覆盖\n";
  out += "set -e\n\n";
  // Only a relay on iptables writes no rule file.
  if (c.firewall() == site::Firewall::Nftables || c.role() != site::SiteRole::Relay) relayhost::AppendRuntimeDirCheck(out);
  appendInterface(out, c);
  appendFirewall(out, c);
  out += "# 3. 拉起接口。4G 没拨号时会失败，不致命——netifd 会在链路 up 后重连。\n";
  out += base::Sprintf("ifup %s 2>/dev/null || true\n\n", c.IfName);
  out += "# 4. 让 fw4 重建自己的表，把新 zone 挂上\n";
  out += "/etc/init.d/firewall reload >/dev/null 2>&1 || true\n\n";
  appendRules(out, c, lanIf, lanIP);
  appendRouting(out, c);
}

std::string Apply(const site::Config& c, std::string_view lanIf, std::string_view lanIP) {
  std::string out;
  AppendApply(out, c, lanIf, lanIP);
  return out;
}

}  // namespace openwrt
