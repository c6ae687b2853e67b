#!/bin/sh
# 由 va-duvov 生成（普通 Linux 后端），请勿手工编辑——下次启动会被覆盖
set -e

# 0. 运行目录 /tmp/qv_sdwan：规则文件写在这里，只用 root 自己的 0700 目录
[ -e /tmp/qv_sdwan ] || [ -L /tmp/qv_sdwan ] || mkdir -m 700 /tmp/qv_sdwan 2>/dev/null || true
if [ -L /tmp/qv_sdwan ] || [ -z "$(find /tmp/qv_sdwan -maxdepth 0 -type d -user 0 -perm 700 2>/dev/null)" ]; then
	echo 'va-duvov：/tmp/qv_sdwan 不是 root 自己的 0700 目录（链接、文件、属主或权限不对），什么都没改' >&2
	exit 1
fi

# 1. WireGuard 配置（wg-quick 格式）
mkdir -p /etc/wireguard && chmod 700 /etc/wireguard
cat > /etc/wireguard/wg0.conf <<'WG'
[Interface]
PrivateKey = wNGRxdfW0xTfO0GdUwQf7TGdJPeo4NTigpG3Dq04Llg=
ListenPort = 51820
Address = 10.66.9.1/24
MTU = 1420
# 由 va-duvov 生成（role=relay，if=wg0）

[Peer]
# site-a
PublicKey = KdfbOkx7mQ+0p9+RUSByUgTduWC9iWKRAtMTDRVwvyU=
AllowedIPs = 10.66.1.0/24

[Peer]
# site-b
PublicKey = IuQc7Ypfyc+FcUZz+Nows48dJTuqDaIwRzQyRLxDiGQ=
Endpoint = 203.0.113.9:51820
AllowedIPs = 10.66.2.0/24
PersistentKeepalive = 25

[Peer]
# site-c
PublicKey = YAxpexdcdpVvprz+2SsV/skYBHqzBelKq40JAZCWq3U=
Endpoint = [2001:db8::7]:051820
AllowedIPs = 10.66.3.0/24
PersistentKeepalive = 10
WG
chmod 600 /etc/wireguard/wg0.conf

# 2. 拉起接口。先 down 再 up：改过 Peer 之后 wg-quick up 不会重读配置，
#    只 up 会让人以为「配置没生效」，实际是旧配置还在跑。
command -v wg-quick >/dev/null 2>&1 || {
	echo 'va-duvov：缺 wireguard-tools，先执行 apt install -y wireguard-tools' >&2
	exit 1
}
wg-quick down wg0 2>/dev/null || true
wg-quick up wg0

# 3. 放行站点之间的转发。
#    VPS 上装了 Docker/防火墙的话 FORWARD 默认 DROP，不通的症状是：
#    wg 有握手、能 ping 中转站自己、两个站点之间一个包都不通。
if command -v iptables >/dev/null 2>&1; then
	iptables -C FORWARD -i wg0 -o wg0 -j ACCEPT 2>/dev/null ||
		iptables -I FORWARD 1 -i wg0 -o wg0 -j ACCEPT
fi

# 4. 转发开关（重启后靠本脚本重跑，所以不用装 iptables-persistent）
echo 1 > /proc/sys/net/ipv4/ip_forward 2>/dev/null || true
[ -d /etc/sysctl.d ] && echo 'net.ipv4.ip_forward=1' > /etc/sysctl.d/99-va-duvov.conf

# 5. 中转规则（MSS / 端口收敛 / 严格白名单）
if ! command -v nft >/dev/null 2>&1; then
	echo 'va-duvov：没有 nft，跳过 MSS/ACL（转发仍可用，但大包可能被丢）' >&2
else
cat > /tmp/qv_sdwan/qv_sdwan_relay.nft <<'NFT'
table ip qv_sdwan_relay {
	chain forward {
		type filter hook forward priority -140; policy accept;

		# 隧道内 TCP 压 MSS，否则大包被丢且无任何日志
		iifname "wg0" oifname "wg0" tcp flags syn tcp option maxseg size set rt mtu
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
fi
