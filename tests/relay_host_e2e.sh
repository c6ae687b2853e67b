#!/bin/sh
# End-to-end run of the plain Linux relay host: a relay namespace and two site
# namespaces joined by veth links, each with a private mount namespace (tmpfs
# on /run and /tmp; the relay also on /etc/wireguard and /etc/sysctl.d), real
# WireGuard through wireguard-go, real iptables and nftables.
#
# Usage: relay_host_e2e.sh WORKDIR
# WORKDIR holds the generated scripts apply_open.sh (no forwards, not strict),
# apply_strict.sh (strict, one forward site-a -> site-b limited to port 8080),
# apply_hub.sh, teardown.sh, the wg-quick texts wg_open.conf and
# wg_strict.conf, and keys.env (RELAY_PUB, A_PRIV, B_PRIV).
# Needs root. Every wait is bounded; everything is removed on exit.
set -eu

work=$1
# shellcheck source=/dev/null
. "$work/keys.env"

tag="va_rh_$$"
ns_r="${tag}_r"
ns_a="${tag}_a"
ns_b="${tag}_b"
holders=""

log() { printf '%s\n' "== $*"; }
fail() {
	printf '%s\n' "FAIL: $*"
	exit 1
}

cleanup() {
	set +e
	for ns in "$ns_r" "$ns_a" "$ns_b"; do
		# wireguard-go daemons, listeners and holders: all started here
		for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
	done
	for pid in $holders; do kill "$pid" 2>/dev/null; done
	i=0
	while [ $i -lt 50 ]; do
		left=""
		for ns in "$ns_r" "$ns_a" "$ns_b"; do left="$left$(ip netns pids "$ns" 2>/dev/null)"; done
		[ -z "$left" ] && break
		sleep 0.1
		i=$((i + 1))
	done
	for ns in "$ns_r" "$ns_a" "$ns_b"; do
		for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
		ip netns delete "$ns" 2>/dev/null
	done
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# holder NS MOUNTS...: a process that keeps a private mount namespace inside NS
# with a tmpfs on each of MOUNTS; prints its pid.
start_holder() {
	ns=$1
	shift
	# shellcheck disable=SC2016 # expanded by the inner shell
	ip netns exec "$ns" unshare -m --propagation private sh -c '
		for d in "$@"; do mount -t tmpfs -o mode=0755 none "$d" || exit 1; done
		mkdir -p /run/wireguard && touch /tmp/.holder-ready && exec sleep 600' holder "$@" \
		>/dev/null 2>&1 &
	echo $!
}

pid_r=""
pid_a=""
pid_b=""
# in NS CMD...: runs CMD in the namespace's network and private mount namespace.
in_ns() {
	case $1 in
	r) p=$pid_r ;;
	a) p=$pid_a ;;
	b) p=$pid_b ;;
	esac
	shift
	nsenter -t "$p" -m -n -- "$@"
}

wait_ready() {
	i=0
	while ! in_ns "$1" test -f /tmp/.holder-ready 2>/dev/null; do
		i=$((i + 1))
		[ $i -le 50 ] || fail "namespace $1 did not come up"
		sleep 0.1
	done
}

# Runs a generated script in the relay the way the agent does: as a file in
# its own 0700 directory under /tmp, with /bin/sh, wg-quick falling back to
# wireguard-go.
run_relay_script() {
	in_ns r sh -c 'mkdir -p -m 700 /tmp/qv_sdwan && cat > /tmp/qv_sdwan/apply.sh && chmod 700 /tmp/qv_sdwan/apply.sh' <"$1"
	in_ns r env WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
		WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 /bin/sh /tmp/qv_sdwan/apply.sh
}

forward_rules() {
	in_ns r iptables -S FORWARD | grep -c -x -- '-A FORWARD -i wg0 -o wg0 -j ACCEPT' || true
}

# Answers "ok" on TCP and UDP on each port given, for at most 240 seconds.
listener='
import select, socket, sys, time
socks = []
for port in map(int, sys.argv[1:]):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("0.0.0.0", port))
    t.listen(16)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("0.0.0.0", port))
    socks += [t, u]
end = time.time() + 240
while time.time() < end:
    ready, _, _ = select.select(socks, [], [], 1)
    for s in ready:
        if s.type == socket.SOCK_STREAM:
            c, _ = s.accept()
            c.sendall(b"ok\n")
            c.close()
        else:
            _, peer = s.recvfrom(64)
            s.sendto(b"ok\n", peer)
'
# probe tcp|udp HOST PORT: exit 0 when the listener answers within 2 seconds.
probe='
import socket, sys
kind, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    if kind == "tcp":
        s = socket.create_connection((host, port), timeout=2)
        data = s.recv(16)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        s.sendto(b"hi", (host, port))
        data, _ = s.recvfrom(16)
except OSError:
    sys.exit(1)
sys.exit(0 if data == b"ok\n" else 1)
'

# reaches FROM KIND DEST [PORT]: one attempt; kind ping, tcp or udp.
reaches() {
	if [ "$2" = ping ]; then
		in_ns "$1" ping -n -q -c 1 -W 1 "$3" >/dev/null 2>&1
	else
		in_ns "$1" python3 -c "$probe" "$2" "$3" "$4"
	fi
}

# Waits (at most 20 attempts) until FROM reaches DEST: the tunnel has to shake hands first.
must_reach() {
	i=0
	until reaches "$@"; do
		i=$((i + 1))
		[ $i -lt 20 ] || fail "$1 does not reach $3 by $2 ${4:-}"
		sleep 0.5
	done
}

must_not_reach() {
	if reaches "$@"; then fail "$1 reaches $3 by $2 ${4:-}"; fi
}

log "namespaces"
for ns in "$ns_r" "$ns_a" "$ns_b"; do ip netns add "$ns"; done
pid_r=$(start_holder "$ns_r" /run /tmp /etc/wireguard /etc/sysctl.d)
pid_a=$(start_holder "$ns_a" /run /tmp)
pid_b=$(start_holder "$ns_b" /run /tmp)
holders="$pid_r $pid_a $pid_b"
wait_ready r
wait_ready a
wait_ready b

ip -n "$ns_r" link add ra type veth peer name ar netns "$ns_a"
ip -n "$ns_r" link add rb type veth peer name br netns "$ns_b"
ip -n "$ns_r" addr add 172.30.1.1/24 dev ra
ip -n "$ns_r" addr add 172.30.2.1/24 dev rb
ip -n "$ns_a" addr add 172.30.1.2/24 dev ar
ip -n "$ns_b" addr add 172.30.2.2/24 dev br
for pair in "$ns_r ra" "$ns_r rb" "$ns_a ar" "$ns_b br" "$ns_r lo" "$ns_a lo" "$ns_b lo"; do
	# shellcheck disable=SC2086 # namespace and device, two words
	set -- $pair
	ip -n "$1" link set dev "$2" up
done
# A host firewall that drops forwarded traffic by default, as Docker leaves it.
in_ns r iptables -P FORWARD DROP

# site KEY PORT ADDRESS RELAY-ENDPOINT: a plain WireGuard site behind the relay.
site() {
	n=$1
	shift
	in_ns "$n" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go wg0 >/dev/null 2>&1
	printf '%s\n' "$1" | in_ns "$n" sh -c 'umask 077; cat > /tmp/wg.key'
	in_ns "$n" wg set wg0 private-key /tmp/wg.key listen-port "$2" \
		peer "$RELAY_PUB" endpoint "$4" allowed-ips 10.66.0.0/16 persistent-keepalive 1
	in_ns "$n" ip addr add "$3" dev wg0
	in_ns "$n" ip link set wg0 up
	in_ns "$n" ip route add 10.66.0.0/16 dev wg0
}
log "teardown where nothing was applied"
run_relay_script "$work/teardown.sh" || fail "teardown.sh failed on a fresh host"

log "sites"
site a "$A_PRIV" 51821 10.66.1.1/24 172.30.1.1:51820
site b "$B_PRIV" 51822 10.66.2.1/24 172.30.2.1:51820
in_ns b python3 -c "$listener" 8080 9090 &

log "apply (open) twice"
run_relay_script "$work/apply_open.sh" || fail "apply_open.sh failed"
ruleset1=$(in_ns r nft -s list ruleset)
forward1=$(forward_rules)
run_relay_script "$work/apply_open.sh" || fail "apply_open.sh failed the second time"
ruleset2=$(in_ns r nft -s list ruleset)
forward2=$(forward_rules)
[ "$forward1:$forward2" = 1:1 ] || fail "FORWARD rule count $forward1 then $forward2"
[ "$ruleset1" = "$ruleset2" ] || fail "second run changed the ruleset"
in_ns r nft list table ip qv_sdwan_relay >/dev/null || fail "relay table missing"
in_ns r cat /etc/wireguard/wg0.conf | cmp -s - "$work/wg_open.conf" || fail "wg0.conf differs"
[ "$(in_ns r stat -c %a /etc/wireguard/wg0.conf)" = 600 ] || fail "wg0.conf mode"
[ "$(in_ns r stat -c %a /etc/wireguard)" = 700 ] || fail "/etc/wireguard mode"
[ "$(in_ns r cat /etc/sysctl.d/99-va-duvov.conf)" = net.ipv4.ip_forward=1 ] || fail "sysctl drop-in"
[ "$(in_ns r cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || fail "ip_forward is off"

log "sites reach each other through the relay"
must_reach a ping 10.66.2.1
must_reach b ping 10.66.1.1
must_reach a tcp 10.66.2.1 9090
must_reach a udp 10.66.2.1 9090

log "apply (strict, site-a -> site-b port 8080)"
run_relay_script "$work/apply_strict.sh" || fail "apply_strict.sh failed"
[ "$(forward_rules)" = 1 ] || fail "FORWARD rule count after strict apply"
in_ns r cat /etc/wireguard/wg0.conf | cmp -s - "$work/wg_strict.conf" || fail "wg0.conf differs"
must_reach a ping 10.66.2.1
must_reach a tcp 10.66.2.1 8080
must_reach a udp 10.66.2.1 8080
must_not_reach a tcp 10.66.2.1 9090
must_not_reach a udp 10.66.2.1 9090
must_not_reach b ping 10.66.1.1

log "teardown twice"
# A second copy of the rule, as an interrupted older run might leave.
in_ns r iptables -I FORWARD 1 -i wg0 -o wg0 -j ACCEPT
run_relay_script "$work/teardown.sh" || fail "teardown.sh failed"
run_relay_script "$work/teardown.sh" || fail "teardown.sh failed the second time"
in_ns r ip link show wg0 >/dev/null 2>&1 && fail "wg0 still there"
[ "$(forward_rules)" = 0 ] || fail "FORWARD rule left"
in_ns r nft list table ip qv_sdwan_relay >/dev/null 2>&1 && fail "relay table left"
in_ns r test -f /etc/wireguard/wg0.conf || fail "wg0.conf removed"
in_ns r test -f /etc/sysctl.d/99-va-duvov.conf || fail "sysctl drop-in removed"
must_not_reach a ping 10.66.2.1

log "hub refused"
before=$(in_ns r nft -s list ruleset)
set +e
err=$(run_relay_script "$work/apply_hub.sh" 2>&1)
status=$?
set -e
[ $status -eq 2 ] || fail "hub script exit status $status"
[ "$err" = "va-duvov：普通 Linux 后端只支持 role=relay，branch/hub 请用 OpenWrt 固件" ] ||
	fail "hub script said: $err"
[ "$(in_ns r nft -s list ruleset)" = "$before" ] || fail "hub script changed the ruleset"
in_ns r ip link show wg0 >/dev/null 2>&1 && fail "hub script made wg0"

log "passed"
