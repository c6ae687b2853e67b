// The script that removes everything the OpenWrt apply script set up; every
// step may fail, so running it twice or on a bare router is harmless.
#include <string>

#include "base/format.h"
#include "site/config.h"

namespace sdwan {

std::string Config::Teardown() const {
  const std::string ifname = IfName.empty() ? "wg0" : IfName;
  std::string out;
  out += "#!/bin/sh\n";
  out += "# 由 va-duvov 生成：拆除本站隧道\n";
  out += "# 每一步都允许失败 —— 重复执行必须无害\n\n";
  out += base::Sprintf("ifdown %s 2>/dev/null || true\n", ifname);
  out += base::Sprintf("uci -q delete network.%s 2>/dev/null || true\n", ifname);
  // Past the sixteen fixed slots the loop goes on while slots exist; a slot
  // that will not go away there ends it rather than spinning.
  out += base::Sprintf(
      "i=0; while [ $i -lt %d ] || uci -q get network.%s_peer$i >/dev/null 2>&1; do uci -q delete "
      "network.%s_peer$i 2>/dev/null || [ $i -lt %d ] || break; i=$((i+1)); done\n",
      16, ifname, ifname, 16);
  out += "uci -q commit network 2>/dev/null || true\n\n";
  out += "# 防火墙：只删本程序建的段\n";
  for (const char* name : {"sdwan", "sdwan2lan", "lan2sdwan", "sdwan2sdwan", "sdwan_in", "sdwan_ping", "sdwan_bcast"}) {
    out += base::Sprintf("uci -q delete firewall.%s 2>/dev/null || true\n", name);
  }
  out += "uci -q commit firewall 2>/dev/null || true\n";
  out += "/etc/init.d/firewall reload >/dev/null 2>&1 || true\n\n";
  if (FirewallBackend == "iptables") {
    out += "iptables -t nat -D PREROUTING -j qv_sdwan_pre 2>/dev/null || true\n";
    out += "iptables -t nat -D POSTROUTING -j qv_sdwan_post 2>/dev/null || true\n";
    out += "iptables -t nat -F qv_sdwan_pre 2>/dev/null; iptables -t nat -X qv_sdwan_pre 2>/dev/null || true\n";
    out += "iptables -t nat -F qv_sdwan_post 2>/dev/null; iptables -t nat -X qv_sdwan_post 2>/dev/null || true\n";
    out += "iptables -t mangle -D FORWARD -j qv_sdwan_mss 2>/dev/null || true\n";
    out += "iptables -t mangle -F qv_sdwan_mss 2>/dev/null; iptables -t mangle -X qv_sdwan_mss 2>/dev/null || true\n";
  } else {
    out += "nft delete table ip qv_sdwan 2>/dev/null || true\n";
    out += "nft delete table ip qv_sdwan_relay 2>/dev/null || true\n";
  }
  return out;
}

}  // namespace sdwan
