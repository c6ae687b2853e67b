// The script that removes everything the OpenWrt apply script set up; every
// step may fail, so running it twice or on a bare router is harmless.
#include <string>

#include "base/format.h"
#include "openwrt/names.h"
#include "openwrt/openwrt.h"
#include "relayhost/names.h"

namespace openwrt {

namespace {

void appendMappingRemoval(std::string& out, site::Firewall fw) {
  switch (fw) {
    case site::Firewall::Iptables:
      out += base::Sprintf("iptables -t nat -D PREROUTING -j %s 2>/dev/null || true\n", kChainPre);
      out += base::Sprintf("iptables -t nat -D POSTROUTING -j %s 2>/dev/null || true\n", kChainPost);
      for (std::string_view chain : {kChainPre, kChainPost}) {
        out += base::Sprintf("iptables -t nat -F %s 2>/dev/null; iptables -t nat -X %s 2>/dev/null || true\n",
                             chain, chain);
      }
      out += base::Sprintf("iptables -t mangle -D FORWARD -j %s 2>/dev/null || true\n", kChainMss);
      out += base::Sprintf(
          "iptables -t mangle -F %s 2>/dev/null; iptables -t mangle -X %s 2>/dev/null || true\n", kChainMss,
          kChainMss);
      return;
    case site::Firewall::Nftables:
      out += base::Sprintf("nft delete table ip %s 2>/dev/null || true\n", kMappingTable);
      out += base::Sprintf("nft delete table ip %s 2>/dev/null || true\n", relayhost::kRelayTable);
      return;
  }
}

}  // namespace

std::string Teardown(const site::Config& c) {
  const std::string ifname = c.IfName.empty() ? std::string(site::kDefaultIfName) : c.IfName;
  std::string out;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成：拆除本站隧道\n";
  out += "# 每一步都允许失败 —— 重复执行必须无害\n\n";
  // Only a WireGuard interface of that name is ours to take down; a network of
  // the router's own is left alone, and the rest of the teardown still runs.
  out += base::Sprintf(
      "if ! uci -q get network.%s >/dev/null 2>&1 || [ \"$(uci -q get network.%s.proto 2>/dev/null)\" = wireguard ]; "
      "then\n",
      ifname, ifname);
  out += base::Sprintf("ifdown %s 2>/dev/null || true\n", ifname);
  out += base::Sprintf("uci -q delete network.%s 2>/dev/null || true\n", ifname);
  // Past the fixed slots the loop goes on while slots exist; a slot that will
  // not go away there ends it rather than spinning.
  out += base::Sprintf(
      "i=0; while [ $i -lt %d ] || uci -q get network.%s_peer$i >/dev/null 2>&1; do uci -q delete "
      "network.%s_peer$i 2>/dev/null || [ $i -lt %d ] || break; i=$((i+1)); done\n",
      kPeerSlots, ifname, ifname, kPeerSlots);
  out += "uci -q commit network 2>/dev/null || true\n";
  out += "else\n";
  out += base::Sprintf("echo 'if_name %s：network.%s 不是 wireguard 接口，不拆' >&2\n", ifname, ifname);
  out += "fi\n\n";
  out += "# 防火墙：只删本程序建的段\n";
  for (std::string_view name : kFirewallSections) {
    out += base::Sprintf("uci -q delete firewall.%s 2>/dev/null || true\n", name);
  }
  out += "uci -q commit firewall 2>/dev/null || true\n";
  out += "/etc/init.d/firewall reload >/dev/null 2>&1 || true\n\n";
  appendMappingRemoval(out, c.firewall());
  return out;
}

}  // namespace openwrt
