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
set network.wg0.private_key='aGVsbG8gd29ybGQgdGhpcyBpcyBhIHByaXYga2V5IQ=='
set network.wg0.listen_port='51820'
set network.wg0.mtu='1420'
set network.wg0.nohostroute='1'
add_list network.wg0.addresses='10.66.0.1/24'
set network.wg0_peer0=wireguard_wg0
set network.wg0_peer0.description='branch-a'
set network.wg0_peer0.public_key='BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='
set network.wg0_peer0.endpoint_host='2001:db8::5'
set network.wg0_peer0.endpoint_port='51821'
add_list network.wg0_peer0.allowed_ips='10.66.3.0/24'
set network.wg0_peer0.route_allowed_ips='1'
set network.wg0_peer1=wireguard_wg0
set network.wg0_peer1.description='branch-b'
set network.wg0_peer1.public_key='CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC='
set network.wg0_peer1.persistent_keepalive='15'
add_list network.wg0_peer1.allowed_ips='10.66.4.0/24'
set network.wg0_peer1.route_allowed_ips='1'
set network.wg0_peer2=wireguard_wg0
set network.wg0_peer2.description='cam-site'
set network.wg0_peer2.public_key='FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF='
add_list network.wg0_peer2.allowed_ips='192.168.77.0/24'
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
commit firewall
UCI

# 3. 拉起接口。4G 没拨号时会失败，不致命——netifd 会在链路 up 后重连。
ifup wg0 2>/dev/null || true

# 4. 让 fw4 重建自己的表，把新 zone 挂上
/etc/init.d/firewall reload >/dev/null 2>&1 || true

# 5. 地址映射（虚拟网段 ↔ 真实内网）
cat > /tmp/qv_sdwan/qv_sdwan.nft <<'NFT'
table ip qv_sdwan {
	chain prerouting {
		type nat hook prerouting priority dstnat; policy accept;
		# 本站：10.66.0.0/24 → 192.168.10.0/24（netmap，保留主机位）
		iifname "wg0" ip daddr 10.66.0.0/24 dnat to ip daddr & 0.0.0.255 | 192.168.10.0
	}

	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		# 隧道源地址 → 本机 LAN 地址，保证回程经过 conntrack
		oifname "br-lan" ip saddr 10.66.0.0/16 snat ip to 192.168.10.1
		oifname "wg0" ip saddr 192.168.10.0/24 ip daddr 10.66.0.0/16 snat ip to 10.66.0.1
	}

	chain forward {
		type filter hook forward priority -140; policy accept;
		oifname "wg0" tcp flags syn tcp option maxseg size set rt mtu
	}
}
NFT
sed 's/^table ip qv_sdwan {/table ip qv_sdwan_chk {/' /tmp/qv_sdwan/qv_sdwan.nft > /tmp/qv_sdwan/qv_sdwan.nft.chk
if nft -c -f /tmp/qv_sdwan/qv_sdwan.nft.chk 2>/tmp/qv_sdwan/qv_sdwan.nft.err; then
	nft delete table ip qv_sdwan 2>/dev/null || true
	nft -f /tmp/qv_sdwan/qv_sdwan.nft
else
	logger -t va-duvov 'qv_sdwan 预检失败，保留原有规则（详见 /tmp/qv_sdwan/qv_sdwan.nft.err）' 2>/dev/null || echo 'qv_sdwan 预检失败，规则未更新' >&2
fi

# 6. 转发开关。fw4 有 forwarding 规则时会自己置 1，这里兜底，
#    防止「fw4 还没 reload 完、包已经到了」的空窗期被丢。
echo 1 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true

# 7. 一条保活用的静态路由：保证隧道空载时也有流量，NAT 表项不过期
#    （PersistentKeepalive 只保 WireGuard 的会话，保不住 4G 侧的 NAT）
ip route replace 10.66.0.0/16 dev wg0 2>/dev/null || true
