#!/bin/sh
# 由 va-duvov 生成：拆除本站隧道
# 每一步都允许失败 —— 重复执行必须无害

if ! uci -q get network.wg0 >/dev/null 2>&1 || [ "$(uci -q get network.wg0.proto 2>/dev/null)" = wireguard ]; then
ifdown wg0 2>/dev/null || true
uci -q delete network.wg0 2>/dev/null || true
i=0; while [ $i -lt 16 ] || uci -q get network.wg0_peer$i >/dev/null 2>&1; do uci -q delete network.wg0_peer$i 2>/dev/null || [ $i -lt 16 ] || break; i=$((i+1)); done
uci -q commit network 2>/dev/null || true
else
echo 'if_name wg0：network.wg0 不是 wireguard 接口，不拆' >&2
fi

# 防火墙：只删本程序建的段
uci -q delete firewall.sdwan 2>/dev/null || true
uci -q delete firewall.sdwan2lan 2>/dev/null || true
uci -q delete firewall.lan2sdwan 2>/dev/null || true
uci -q delete firewall.sdwan2sdwan 2>/dev/null || true
uci -q delete firewall.sdwan_in 2>/dev/null || true
uci -q delete firewall.sdwan_ping 2>/dev/null || true
uci -q delete firewall.sdwan_bcast 2>/dev/null || true
uci -q commit firewall 2>/dev/null || true
/etc/init.d/firewall reload >/dev/null 2>&1 || true

iptables -t nat -D PREROUTING -j qv_sdwan_pre 2>/dev/null || true
iptables -t nat -D POSTROUTING -j qv_sdwan_post 2>/dev/null || true
iptables -t nat -F qv_sdwan_pre 2>/dev/null; iptables -t nat -X qv_sdwan_pre 2>/dev/null || true
iptables -t nat -F qv_sdwan_post 2>/dev/null; iptables -t nat -X qv_sdwan_post 2>/dev/null || true
iptables -t mangle -D FORWARD -j qv_sdwan_mss 2>/dev/null || true
iptables -t mangle -F qv_sdwan_mss 2>/dev/null; iptables -t mangle -X qv_sdwan_mss 2>/dev/null || true
