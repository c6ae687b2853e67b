/*
 * Builds the shell script that brings up a plain Linux relay, appending into the caller's buffer
 * so the whole script grows in one place. It runs in a fixed order: check the runtime directory,
 * write the wg-quick file, restart the interface, accept forwarding within the tunnel, turn on IP
 * forwarding, then load the relay nft table through the checked nft block. ApplyLinux wraps the
 * append form, and ForwardAcceptBlock is also callable on its own.
 */
#include <string>

#include "base/format.h"
#include "relayhost/names.h"
#include "relayhost/relayhost.h"

namespace relayhost {

// iptables -C exits non-zero when the rule is absent, and only then is it inserted, so running the
// script again never stacks a second copy. Inserting at position 1 puts it ahead of whatever the
// FORWARD chain already holds. Without iptables the block does nothing.
std::string ForwardAcceptBlock(std::string_view dev) {
  std::string out;
  out += "if command -v iptables >/dev/null 2>&1; then\n";
  out += base::Sprintf("\tiptables -C FORWARD -i %s -o %s -j ACCEPT 2>/dev/null ||\n", dev, dev);
  out += base::Sprintf("\t\tiptables -I FORWARD 1 -i %s -o %s -j ACCEPT\n", dev, dev);
  out += "fi\n";
  return out;
}

namespace {

// The script without its peers and rules, and each peer's share of the
// wg-quick text, rounded up: enough to write the script without regrowing.
constexpr size_t kScriptBytes = 4096;
constexpr size_t kPeerBytes = 320;

}  // namespace

void AppendApplyLinux(std::string& out, const site::Config& c) {
  // Any role but relay gets a three-line script that prints to stderr and exits with status 2;
  // nothing else is appended.
  if (c.role() != site::SiteRole::Relay) {
    out += "#!/bin/sh\n"
           "echo 'va-duvov：普通 Linux 后端只支持 role=relay，branch/hub 请用 OpenWrt 固件' >&2\n"
           "exit 2\n";
    return;
  }
  // A single reservation covers the whole script; for example, 10 peers reserve 4096 + 3200 bytes
  // plus the nft hint.
  out.reserve(out.size() + kScriptBytes + c.Peers.size() * kPeerBytes + RelayNftRulesSizeHint(c));
  const std::string& dev = c.IfName;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成（普通 Linux 后端），请勿手工编辑——下次启动会被覆盖\n";
  out += "set -e\n\n";
  // The check runs before anything changes, because the nft rules file is written inside that
  // directory.
  AppendRuntimeDirCheck(out);

  out += "# 1. WireGuard 配置（wg-quick 格式）\n";
  out += "mkdir -p /etc/wireguard && chmod 700 /etc/wireguard\n";
  // The quoted heredoc delimiter stops the shell from expanding $ or backquotes, so the config
  // text, keys included, lands in the file as written.
  out += "cat > /etc/wireguard/" + dev + ".conf <<'WG'\n";
  AppendWGQuickConf(out, c);
  out += "WG\n";
  out += "chmod 600 /etc/wireguard/" + dev + ".conf\n\n";

  out += "# 2. 拉起接口。先 down 再 up：改过 Peer 之后 wg-quick up 不会重读配置，\n";
  out += "#    只 up 会让人以为「配置没生效」，实际是旧配置还在跑。\n";
  out += "command -v wg-quick >/dev/null 2>&1 || {\n";
  out += "\techo 'va-duvov：缺 wireguard-tools，先执行 apt install -y wireguard-tools' >&2\n";
  out += "\texit 1\n";
  out += "}\n";
  // Under set -e, the || true keeps a down on an interface that is not up from aborting the
  // script.
  out += "wg-quick down " + dev + " 2>/dev/null || true\n";
  out += "wg-quick up " + dev + "\n\n";

  out += "# 3. 放行站点之间的转发。\n";
  out += "#    VPS 上装了 Docker/防火墙的话 FORWARD 默认 DROP，不通的症状是：\n";
  out += "#    wg 有握手、能 ping 中转站自己、两个站点之间一个包都不通。\n";
  out += ForwardAcceptBlock(dev);
  out += "\n";

  out += "# 4. 转发开关（重启后靠本脚本重跑，所以不用装 iptables-persistent）\n";
  out += "echo 1 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true\n";
  // If /etc/sysctl.d is missing, the && list fails, but set -e does not stop on a failure in the
  // left part of &&.
  out += "[ -d /etc/sysctl.d ] && echo 'net.ipv4.ip_forward=1' > /etc/sysctl.d/99-va-duvov.conf\n\n";

  // The callback normally writes the table. If it writes nothing, appendNftBlock undoes only its
  // own part, so cutting back to this mark also drops the comment and the unclosed if/else lines.
  const size_t mark = out.size();
  out += "# 5. 中转规则（MSS / 端口收敛 / 严格白名单）\n";
  out += "if ! command -v nft >/dev/null 2>&1; then\n";
  out += "\techo 'va-duvov：没有 nft，跳过 MSS/ACL（转发仍可用，但大包可能被丢）' >&2\n";
  out += "else\n";
  if (appendNftBlock(out, kRelayRulesPath, kRelayTable, [&](std::string& o) { AppendRelayNftRules(o, c); })) {
    // Closes the outer nft if only when the block was written.
    out += "fi\n";
  } else {
    out.resize(mark);
  }
}

std::string ApplyLinux(const site::Config& c) {
  std::string out;
  AppendApplyLinux(out, c);
  return out;
}

}  // namespace relayhost
