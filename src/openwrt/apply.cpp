// The apply script of an OpenWrt site, and the checked loaders of rule sets
// that it and the Linux apply script share.
#include <string>

#include "base/format.h"
#include "site/config.h"

namespace sdwan {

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

std::string nftBlock(std::string_view path, std::string_view table, std::string_view rules) {
  std::string out;
  out += base::Sprintf("cat > %s <<'NFT'\n", path);
  out += rules;
  out += "NFT\n";
  out += base::Sprintf("sed 's/^table ip %s {/table ip %s_chk {/' %s > %s.chk\n", table, table, path, path);
  out += base::Sprintf("if nft -c -f %s.chk 2>%s.err; then\n", path, path);
  out += base::Sprintf("\tnft delete table ip %s 2>/dev/null || true\n", table);
  out += base::Sprintf("\tnft -f %s\n", path);
  out += "else\n";
  out += base::Sprintf(
      "\tlogger -t va-duvov '%s 预检失败，保留原有规则（详见 %s.err）' 2>/dev/null || echo '%s 预检失败，规则未更新' >&2\n",
      table, path, table);
  out += "fi\n";
  return out;
}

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

std::string Config::Apply(std::string_view lanIf, std::string_view lanIP, std::string_view lanZone,
                          std::string_view wanZone) const {
  std::string out;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成，请勿手工编辑——下次启动会被覆盖\n";
  out += "set -e\n\n";

  out += "# 1. WireGuard 接口（uci 方式，让 netifd 管生命周期）\n";
  // The batch clears the first sixteen slots only; any slot above them left
  // by a larger peer list would keep a revoked site in the tunnel.
  out += "# 16 号起的旧对端段逐个删到第一个空位为止，随下面的 commit 一并生效\n";
  out += base::Sprintf(
      "i=16; while uci -q get network.%s_peer$i >/dev/null 2>&1; do uci -q delete network.%s_peer$i || break; "
      "i=$((i+1)); done\n",
      IfName, IfName);
  out += "uci -q batch <<'UCI'\n";
  appendBatchLines(out, UCICommands());
  out += "commit network\nUCI\n\n";

  out += "# 2. 防火墙 zone（fw4 会重建自己的表，必须走 uci）\n";
  out += "uci -q batch <<'UCI'\n";
  appendBatchLines(out, FirewallCommands(lanZone));
  appendBatchLines(out, AllowPortCommands(wanZone));
  appendBatchLines(out, BroadcastAllowCommands());
  out += "commit firewall\nUCI\n\n";

  out += "# 3. 拉起接口。4G 没拨号时会失败，不致命——netifd 会在链路 up 后重连。\n";
  out += base::Sprintf("ifup %s 2>/dev/null || true\n\n", IfName);

  out += "# 4. 让 fw4 重建自己的表，把新 zone 挂上\n";
  out += "/etc/init.d/firewall reload >/dev/null 2>&1 || true\n\n";

  if (FirewallBackend == "iptables") {
    const std::string r = IptablesRules(lanIf, lanIP);
    if (!r.empty()) {
      out += "# 5. 地址映射（iptables NETMAP 版）\n";
      out += iptBlock("/tmp/qv_sdwan.ipt", r);
      out += "\n";
    }
  } else {
    const std::string r = NftRules(lanIf, lanIP);
    if (!r.empty()) {
      out += "# 5. 地址映射（虚拟网段 ↔ 真实内网）\n";
      out += nftBlock("/tmp/qv_sdwan.nft", "qv_sdwan", r);
      out += "\n";
    }
    const std::string x = RelayNftRules();
    if (!x.empty()) {
      out += "# 5b. 中转转发（MSS / 端口收敛 / 严格白名单）\n";
      out += nftBlock("/tmp/qv_sdwan_relay.nft", "qv_sdwan_relay", x);
      out += "\n";
    }
  }

  if (Role != "branch") {
    out += "# 6. 转发开关。fw4 有 forwarding 规则时会自己置 1，这里兜底，\n";
    out += "#    防止「fw4 还没 reload 完、包已经到了」的空窗期被丢。\n";
    out += "echo 1 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true\n\n";
  }
  if (Role == "branch" || Role == "hub") {
    out += "# 7. 一条保活用的静态路由：保证隧道空载时也有流量，NAT 表项不过期\n";
    out += "#    （PersistentKeepalive 只保 WireGuard 的会话，保不住 4G 侧的 NAT）\n";
    if (!Transit.Enable) out += "ip route replace 10.66.0.0/16 dev " + IfName + " 2>/dev/null || true\n";
  }
  return out;
}

}  // namespace sdwan
