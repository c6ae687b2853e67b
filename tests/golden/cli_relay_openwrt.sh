#!/bin/sh
# 由 va-duvov 生成，请勿手工编辑——下次启动会被覆盖
set -e

# 0. 运行目录 /tmp/qv_sdwan：规则文件写在这里，只用 root 自己的 0700 目录
[ -e /tmp/qv_sdwan ] || [ -L /tmp/qv_sdwan ] || mkdir -m 700 /tmp/qv_sdwan 2>/dev/null || true
if [ -L /tmp/qv_sdwan ] || [ -z "$(find /tmp/qv_sdwan -maxdepth 0 -type d -user 0 -perm 700 2>/dev/null)" ]; then
	echo 'va-duvov：/tmp/qv_sdwan 不是 root 自己的 0700 目录（链接、文件、属主或权限不对），什么都没改' >&2
	exit 1
fi

# 1. WireGuard 接口（uci 方式，让 netifd 管生命周期）
if uci -q get network.wg0 >/dev/null && [ "$(uci -q get network.wg0.proto)" != wireguard ]; then echo 'if_name wg0：network.wg0 已存在且不是 wireguard 接口，不覆盖' >&2; exit 1; fi
# 16 号起的旧对端段逐个删到第一个空位为止，随下面的 commit 一并生效
i=16; while uci -q get network.wg0_peer$i >/dev/null 2>&1; do uci -q delete network.wg0_peer$i || break; i=$((i+1)); done
uci -q batch <<'UCI'
del network.wg0_peer0
del network.wg0_peer1
del network.wg0_peer2
del network.wg0_peer3
del network.wg0_peer4
del network.wg0_peer5
del network.wg0_peer6
del network.wg0_peer7
del network.wg0_peer8
del network.wg0_peer9
del network.wg0_peer10
del network.wg0_peer11
del network.wg0_peer12
del network.wg0_peer13
del network.wg0_peer14
del network.wg0_peer15
del network.wg0
set network.wg0=interface
set network.wg0.proto='wireguard'
set network.wg0.private_key='aC7VZ4ZVfm3w87ibxUAer24xQuOFEedbHQw/SrV5rk0='
set network.wg0.listen_port='51820'
set network.wg0.mtu='1420'
set network.wg0.nohostroute='1'
add_list network.wg0.addresses='10.66.100.1/24'
set network.wg0_peer0=wireguard_wg0
set network.wg0_peer0.description='branch-a'
set network.wg0_peer0.public_key='Yx/+VQ0YN0EGxrKkzs0SvJHvQXFOq5bNK86Fz69znS8='
set network.wg0_peer0.persistent_keepalive='25'
add_list network.wg0_peer0.allowed_ips='10.66.2.0/24'
set network.wg0_peer0.route_allowed_ips='1'
set network.wg0_peer1=wireguard_wg0
set network.wg0_peer1.description='branch-b'
set network.wg0_peer1.public_key='OTPandxJwLU10z/G2PcoE7fUcq7BafeWdcPYCUYlU1c='
set network.wg0_peer1.persistent_keepalive='25'
add_list network.wg0_peer1.allowed_ips='10.66.3.0/24'
set network.wg0_peer1.route_allowed_ips='1'
set network.wg0_peer2=wireguard_wg0
set network.wg0_peer2.description='hub'
set network.wg0_peer2.public_key='MaiUCUW4GTF2hjGUTV/XEDDf2VMqioGR/TM+FYt+PEA='
set network.wg0_peer2.endpoint_host='198.51.100.10'
set network.wg0_peer2.endpoint_port='51820'
set network.wg0_peer2.persistent_keepalive='25'
add_list network.wg0_peer2.allowed_ips='10.66.1.0/24'
set network.wg0_peer2.route_allowed_ips='1'
commit network
UCI
[ "$(uci -q get network.wg0.proto)" = wireguard ] || { echo 'if_name wg0：uci 没有建成 wireguard 接口 network.wg0' >&2; exit 1; }

# 2. 防火墙 zone（fw4 会重建自己的表，必须走 uci）
uci -q batch <<'UCI'
del firewall.sdwan
set firewall.sdwan=zone
set firewall.sdwan.name='sdwan'
set firewall.sdwan.input='REJECT'
set firewall.sdwan.output='ACCEPT'
set firewall.sdwan.forward='REJECT'
add_list firewall.sdwan.device='wg0'
del firewall.sdwan_ping
set firewall.sdwan_ping=rule
set firewall.sdwan_ping.name='allow-sdwan-ping'
set firewall.sdwan_ping.src='sdwan'
set firewall.sdwan_ping.proto='icmp'
set firewall.sdwan_ping.target='ACCEPT'
del firewall.sdwan2lan
set firewall.sdwan2lan=forwarding
set firewall.sdwan2lan.src='sdwan'
set firewall.sdwan2lan.dest='lan'
del firewall.lan2sdwan
set firewall.lan2sdwan=forwarding
set firewall.lan2sdwan.src='lan'
set firewall.lan2sdwan.dest='sdwan'
del firewall.sdwan2sdwan
set firewall.sdwan2sdwan=forwarding
set firewall.sdwan2sdwan.src='sdwan'
set firewall.sdwan2sdwan.dest='sdwan'
del firewall.sdwan_in
set firewall.sdwan_in=rule
set firewall.sdwan_in.name='allow-wireguard-in'
set firewall.sdwan_in.src='wan'
set firewall.sdwan_in.proto='udp'
set firewall.sdwan_in.dest_port='51820'
set firewall.sdwan_in.target='ACCEPT'
del firewall.sdwan_bcast
set firewall.sdwan_bcast=rule
set firewall.sdwan_bcast.name='allow-sdwan-bcast'
set firewall.sdwan_bcast.src='sdwan'
set firewall.sdwan_bcast.proto='udp'
set firewall.sdwan_bcast.dest_port='3702 5353 8000 37020 37810'
set firewall.sdwan_bcast.target='ACCEPT'
commit firewall
UCI

# 3. 拉起接口。4G 没拨号时会失败，不致命——netifd 会在链路 up 后重连。
ifup wg0 2>/dev/null || true

# 4. 让 fw4 重建自己的表，把新 zone 挂上
/etc/init.d/firewall reload >/dev/null 2>&1 || true

# 5b. 中转转发（MSS / 端口收敛 / 严格白名单）
cat > /tmp/qv_sdwan/qv_sdwan_relay.nft <<'NFT'
table ip qv_sdwan_relay {
	chain forward {
		type filter hook forward priority -140; policy accept;

		# 隧道内 TCP 压 MSS，否则大包被丢且无任何日志
		iifname "wg0" oifname "wg0" tcp flags syn tcp option maxseg size set rt mtu

		# branch-a → hub：只放行 tcp/udp 目的端口 443, 8000
		iifname "wg0" oifname "wg0" ct state new ip saddr 10.66.2.0/24 ip daddr 10.66.1.0/24 meta l4proto { tcp, udp } th dport != { 443, 8000 } drop

		# 严格模式：未在 relay.forwards 里授权的站点对一律不通
		# branch-a ✗ branch-b
		iifname "wg0" oifname "wg0" ct state new ip saddr 10.66.2.0/24 ip daddr 10.66.3.0/24 drop
		# branch-b ✗ branch-a
		iifname "wg0" oifname "wg0" ct state new ip saddr 10.66.3.0/24 ip daddr 10.66.2.0/24 drop
		# hub ✗ branch-a
		iifname "wg0" oifname "wg0" ct state new ip saddr 10.66.1.0/24 ip daddr 10.66.2.0/24 drop
		# hub ✗ branch-b
		iifname "wg0" oifname "wg0" ct state new ip saddr 10.66.1.0/24 ip daddr 10.66.3.0/24 drop
	}
}
NFT
sed 's/^table ip qv_sdwan_relay {/table ip qv_sdwan_relay_chk {/' /tmp/qv_sdwan/qv_sdwan_relay.nft > /tmp/qv_sdwan/qv_sdwan_relay.nft.chk
if nft -c -f /tmp/qv_sdwan/qv_sdwan_relay.nft.chk 2>/tmp/qv_sdwan/qv_sdwan_relay.nft.err; then
	nft delete table ip qv_sdwan_relay 2>/dev/null || true
	nft -f /tmp/qv_sdwan/qv_sdwan_relay.nft
else
	logger -t va-duvov 'qv_sdwan_relay 预检失败，保留原有规则（详见 /tmp/qv_sdwan/qv_sdwan_relay.nft.err）' 2>/dev/null || echo 'qv_sdwan_relay 预检失败，规则未更新' >&2
fi

# 6. 转发开关。fw4 有 forwarding 规则时会自己置 1，这里兜底，
#    防止「fw4 还没 reload 完、包已经到了」的空窗期被丢。
echo 1 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true

