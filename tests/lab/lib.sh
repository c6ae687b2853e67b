# shellcheck shell=sh
# Namespace lab: an underlay "internet" router, three OpenWrt-style sites (hub,
# branch-1, branch-2), a plain Linux relay host, and a LAN host behind each site.
# Sourced by tests/lab/run.sh and scripts/demo; needs REPO and AGENT set.
#
# Underlay 198.51.100.0/24 on a bridge in the router namespace (.254): hub .10,
# branch-1 .11, branch-2 .12, relay .19; the two-hub layout (lab_layout) has a
# second hub, hub2, at .13 and no relay. Every site LAN is 192.168.1.0/24 with
# the router at .1 (br-lan) and the host at .25. Each site and the relay run in
# a private mount namespace held by a sleeping process, with their own
# /etc/config, /etc/init.d, /etc/wireguard, /etc/sysctl.d, /etc/va-duvov, /tmp
# /run/wireguard and /run/va-duvov (the checkout and the agent's directory stay visible, also
# when they lie under /tmp); the OpenWrt sites get the stand-ins for uci, ifup,
# ifdown and /etc/init.d/firewall (fw4's; a scenario may link fw3's, tests/fakes/firewall3).

LAB_ID="va$$"
LAB="/run/va-lab.$$"

# lab_layout plain|two-hubs: the sites the next lab_up builds.
lab_layout() {
	case $1 in
	plain)
		LAB_SITES="hub b1 b2 relay"
		LAB_OPENWRT="hub b1 b2"
		;;
	two-hubs)
		LAB_SITES="hub hub2 b1 b2"
		LAB_OPENWRT="hub hub2 b1 b2"
		;;
	*) return 1 ;;
	esac
}
lab_layout plain

# Every wait in the lab is bounded: tries of 0.2 s.
LAB_TRIES=${LAB_TRIES:-150}

lab_ns() { echo "${LAB_ID}$1"; }

LAB_T0=$(date +%s)
lab_log() { printf 'lab: [%3ds] %s\n' "$(($(date +%s) - LAB_T0))" "$*" >&2; }

lab_fail() {
	lab_log "FAIL: $*"
	for f in "$LAB"/log/*; do
		[ -s "$f" ] || continue
		echo "--- last lines of $(basename "$f")" >&2
		tail -n 15 "$f" >&2
	done
	exit 1
}

lab_wan() {
	case $1 in
	hub) echo 198.51.100.10 ;;
	b1) echo 198.51.100.11 ;;
	b2) echo 198.51.100.12 ;;
	hub2) echo 198.51.100.13 ;;
	relay) echo 198.51.100.19 ;;
	esac
}

# lab_wait DESCRIPTION COMMAND...: retries COMMAND until it succeeds or the tries run out.
lab_wait() {
	what=$1
	shift
	i=0
	while [ "$i" -lt "$LAB_TRIES" ]; do
		if "$@" >/dev/null 2>&1; then
			return 0
		fi
		i=$((i + 1))
		sleep 0.2
	done
	lab_fail "timed out waiting for $what"
}

# The search path inside a site: the stand-ins first on the OpenWrt sites.
site_path() {
	case " $LAB_OPENWRT " in
	*" $1 "*) echo "$LAB/bin:$PATH" ;;
	*) echo "$PATH" ;;
	esac
}

# Runs a shell command inside a site: its network and mount namespaces.
site_sh() {
	nsenter -t "$(cat "$LAB/holder.$1")" -m -n -- env PATH="$(site_path "$1")" sh -c "$2"
}

# Runs a command in the LAN host behind a site.
host_run() {
	site=$1
	shift
	ip netns exec "$(lab_ns "${site}h")" "$@"
}

# health SITE [EXPR]: the site's health file, or the value of a Python
# expression over it (h is the object, peer(name) one of its peers).
health() {
	site_sh "$1" "cat /var/run/va-duvov/health.json 2>/dev/null" | python3 -c '
import json, sys
try:
    h = json.load(sys.stdin)
except ValueError:
    sys.exit(1)
def peer(name):
    return next((p for p in h["peers"] if p["name"] == name), {})
expr = sys.argv[1] if len(sys.argv) > 1 else None
print(json.dumps(h, ensure_ascii=False, indent=1) if expr is None else eval(expr))' ${2+"$2"}
}

# health_is SITE EXPR: true when the Python expression over the health file holds.
health_is() { [ "$(health "$1" "$2" 2>/dev/null)" = True ]; }

ifindex() { site_sh "$1" "cat /sys/class/net/wg0/ifindex"; }

now_ms() { date +%s%3N; }

# since T0: seconds since T0 (from now_ms) with one decimal.
since() { awk -v a="$1" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }

probe() {
	site=$1
	shift
	host_run "$site" python3 "$REPO/tests/lab/probe.py" "$@"
}

lab_network_config() {
	cat <<EOF

config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'

config interface 'wan'
	option device 'wan'
	option proto 'static'
	option ipaddr '$(lab_wan "$1")'
	option netmask '255.255.255.0'
	option gateway '198.51.100.254'

EOF
}

# A minimal fw4 configuration: lan open, wan closed and masqueraded, lan to wan
# forwarding. The tunnel zone and its rules, the broadcast ports included, are
# the agent's.
lab_firewall_config() {
	cat <<'EOF'

config defaults
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'

config zone
	option name 'lan'
	list network 'lan'
	option input 'ACCEPT'
	option output 'ACCEPT'
	option forward 'ACCEPT'

config zone
	option name 'wan'
	list network 'wan'
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'
	option masq '1'

config forwarding
	option src 'lan'
	option dest 'wan'

EOF
}

lab_holder() {
	site=$1
	ns=$(lab_ns "$site")
	# shellcheck disable=SC2016 # expanded by the holder's shell
	ip netns exec "$ns" unshare -m --propagation private sh -c '
		for d in /etc/config /etc/init.d /etc/wireguard /etc/sysctl.d /etc/va-duvov /run/wireguard /run/va-duvov; do
			mkdir -p "$d" && mount -t tmpfs -o mode=0755 lab "$d" || exit 1
		done
		mount --bind "$5" /etc/ssl/certs/ca-certificates.crt || exit 1
		sh "$2" "$3" "$4" || exit 1
		: >"$1"
		exec sleep 100000' lab-holder "$LAB/ready.$site" "$REPO/tests/private_tmp.sh" "$REPO" "$(dirname "$AGENT")" \
		"$LAB/tls/bundle.crt" \
		</dev/null >/dev/null 2>&1 &
	echo $! >"$LAB/holder.$site"
	lab_wait "mount namespace of $site" test -e "$LAB/ready.$site"
}

# A certificate for the stand-in cloud service's underlay address, and a CA
# bundle that trusts it beside the system's, bound over the system bundle in
# each site's own mount namespace only: the agent speaks HTTPS to it as to the
# real service, and the machine's trust store is never touched.
lab_tls() {
	mkdir -p "$LAB/tls"
	openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
		-keyout "$LAB/tls/key.pem" -out "$LAB/tls/cert.pem" -days 2 -subj /CN=va-duvov-lab \
		-addext subjectAltName=IP:198.51.100.254 >/dev/null 2>&1
	cat /etc/ssl/certs/ca-certificates.crt "$LAB/tls/cert.pem" >"$LAB/tls/bundle.crt"
}

lab_up() {
	mkdir -p "$LAB/bin" "$LAB/log" "$LAB/etc"
	lab_tls
	for t in uci ifup ifdown; do ln -s "$REPO/tests/fakes/$t" "$LAB/bin/$t"; done
	inet=$(lab_ns inet)
	ip netns add "$inet"
	echo "$inet" >>"$LAB/namespaces"
	ip -n "$inet" link set lo up
	ip -n "$inet" link add ul type bridge
	ip -n "$inet" addr add 198.51.100.254/24 dev ul
	ip -n "$inet" link set ul up
	for site in $LAB_SITES; do
		ns=$(lab_ns "$site")
		ip netns add "$ns"
		echo "$ns" >>"$LAB/namespaces"
		ip -n "$ns" link set lo up
		ip -n "$inet" link add "u-$site" type veth peer name wan netns "$ns"
		ip -n "$inet" link set "u-$site" master ul up
		ip -n "$ns" addr add "$(lab_wan "$site")/24" dev wan
		ip -n "$ns" link set wan up
		ip -n "$ns" route add default via 198.51.100.254
		lab_holder "$site"
	done
	for site in $LAB_OPENWRT; do
		ns=$(lab_ns "$site")
		hns=$(lab_ns "${site}h")
		ip netns add "$hns"
		echo "$hns" >>"$LAB/namespaces"
		ip -n "$hns" link set lo up
		ip -n "$ns" link add br-lan type bridge
		ip -n "$ns" link add lan1 type veth peer name eth0 netns "$hns"
		ip -n "$ns" link set lan1 master br-lan up
		ip -n "$ns" addr add 192.168.1.1/24 dev br-lan
		ip -n "$ns" link set br-lan up
		ip -n "$hns" addr add 192.168.1.25/24 dev eth0
		ip -n "$hns" link set eth0 up
		ip -n "$hns" route add default via 192.168.1.1
		lab_network_config "$site" >"$LAB/etc/network.$site"
		lab_firewall_config >"$LAB/etc/firewall"
		site_sh "$site" "cp '$LAB/etc/network.$site' /etc/config/network &&
			cp '$LAB/etc/firewall' /etc/config/firewall &&
			ln -s '$REPO/tests/fakes/firewall' /etc/init.d/firewall &&
			/etc/init.d/firewall start"
	done
	lab_log "lab is up"
}

# Ends every process in the lab's namespaces (the holders, agents, wireguard-go
# daemons and probes all live there), then removes the namespaces and files.
lab_down() {
	[ -d "$LAB" ] || return 0
	if [ -f "$LAB/namespaces" ]; then
		for round in 1 2 3; do
			pids=""
			while read -r ns; do
				pids="$pids $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
			done <"$LAB/namespaces"
			[ -n "$(echo "$pids" | tr -d ' ')" ] || break
			sig=TERM
			[ "$round" -lt 3 ] || sig=KILL
			for p in $pids; do kill "-$sig" "$p" 2>/dev/null || true; done
			i=0
			while [ "$i" -lt 25 ]; do
				alive=""
				for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
				[ -n "$alive" ] || break
				i=$((i + 1))
				sleep 0.2
			done
		done
		while read -r ns; do ip netns del "$ns" 2>/dev/null || true; done <"$LAB/namespaces"
	fi
	rm -rf "$LAB"
}

# start_agent SITE CONFIG [FLAGS...]: runs the agent in local mode inside SITE and
# waits for its first status file, which it writes after applying.
start_agent() {
	site=$1
	cfg=$2
	shift 2
	cp "$cfg" "$LAB/etc/$site.json"
	site_sh "$site" "rm -f /tmp/va-duvov.status"
	# The subshell becomes the agent through exec, so $! is the agent's pid.
	(exec nsenter -t "$(cat "$LAB/holder.$site")" -m -n -- env PATH="$(site_path "$site")" \
		"$AGENT" -c "$LAB/etc/$site.json" -lan-if br-lan "$@" </dev/null >>"$LAB/log/$site.log" 2>&1) &
	echo $! >"$LAB/agent.$site"
	lab_wait "the agent of $site to apply" site_sh "$site" "test -s /tmp/va-duvov.status"
	lab_log "agent of $site applied its configuration"
}

stop_agent() {
	site=$1
	[ -f "$LAB/agent.$site" ] || return 0
	pid=$(cat "$LAB/agent.$site")
	kill -TERM "$pid" 2>/dev/null || true
	i=0
	while [ "$i" -lt 50 ] && kill -0 "$pid" 2>/dev/null; do
		i=$((i + 1))
		sleep 0.1
	done
	rm -f "$LAB/agent.$site"
}

# Starts a TCP answering service on ports 8080 and 9090 of every LAN host.
start_services() {
	for site in $LAB_OPENWRT; do
		for port in 8080 9090; do
			probe "$site" tcp-serve "$port" "$site-host" </dev/null >/dev/null 2>&1 &
		done
	done
}

# reach FROM ADDRESS [PORT]: true when the LAN host behind FROM gets an answer.
reach() {
	probe "$1" tcp-get "$2" "${3:-8080}" 2
}

ping_once() {
	host_run "$1" ping -c 1 -W 1 "$2"
}

# expect_reach FROM ADDRESS PORT WANT: WANT is the answer the far host gives.
expect_reach() {
	got=""
	i=0
	while [ "$i" -lt "$LAB_TRIES" ] && ! got=$(reach "$1" "$2" "$3" 2>/dev/null); do
		i=$((i + 1))
		sleep 0.2
	done
	[ -n "$got" ] || lab_fail "$1 cannot reach $2:$3"
	[ "$got" = "$4" ] || lab_fail "$1 reached $2:$3 but got '$got', want '$4'"
	lab_wait "$1 to ping $2" ping_once "$1" "$2"
	lab_log "ok: $1 host reaches $2 (ping, tcp/$3 answers '$got')"
}

# expect_blocked FROM ADDRESS PORT: the connection fails for a few seconds running.
expect_blocked() {
	if reach "$1" "$2" "$3" >/dev/null 2>&1; then
		lab_fail "$1 reached $2:$3, which must be blocked"
	fi
	lab_log "ok: $1 host cannot reach $2:$3"
}

# bcast_listen SITE...: counts datagrams to port 37020 on the LAN host of each
# SITE into $LAB/count.SITE; returns once all listen. bcast_collect ends the
# count 3 s later, time enough for a relayed copy or a duplicate to arrive.
bcast_listen() {
	rm -f "$LAB/stop-count"
	BCAST_PIDS=""
	for s in "$@"; do
		rm -f "$LAB/listening.$s"
		probe "$s" udp-count 37020 60 "$LAB/listening.$s" "$LAB/stop-count" >"$LAB/count.$s" &
		BCAST_PIDS="$BCAST_PIDS $!"
	done
	for s in "$@"; do lab_wait "a listener on $s's LAN" test -e "$LAB/listening.$s"; done
}

bcast_collect() {
	sleep 3
	: >"$LAB/stop-count"
	# shellcheck disable=SC2086 # one word per listener
	wait $BCAST_PIDS
}

# status_counters SITE: the broadcast counters of the site's status file.
status_counters() {
	site_sh "$1" "cat /tmp/va-duvov.status 2>/dev/null" | python3 -c '
import json, sys
try:
    s = json.load(sys.stdin)
except ValueError:
    print("no status")
    sys.exit(0)
print("recv=%s sent=%s drop=%s" % (s.get("bcast_recv", "-"), s.get("bcast_sent", "-"), s.get("bcast_drop", "-")))'
}

# site_state SITE: everything that applying decides, in a comparable form.
site_state() {
	# shellcheck disable=SC2016 # expanded inside the site
	site_sh "$1" '
		for f in /etc/config/network /etc/config/firewall; do
			[ -f "$f" ] && { echo "== $f"; awk "/^config / { skip = /^config include .sdwan_include.\$/; if (!skip) print \"\" } /^\$/ { next } !skip" "$f"; }
		done
		# The agent registers its include after the first apply, so a later
		# apply moves the sections it rewrites in front of it: compared apart.
		echo "== firewall include"
		uci -q show firewall.sdwan_include
		echo "== nft"
		nft list ruleset | sed -E "s/counter packets [0-9]+ bytes [0-9]+/counter/"
		echo "== iptables"
		iptables-save | grep -v "^#" | sed -E "s/\[[0-9]+:[0-9]+\]//"
		echo "== wg"
		wg showconf wg0 2>&1 | python3 "'"$REPO"'/tests/lab/probe.py" sort-wg
		echo "== uci changes"
		ls -A /tmp/.uci 2>/dev/null'
}

# The stand-in cloud service, in the underlay router, serving one site file per
# token from $LAB/cloud.
start_cloud() {
	mkdir -p "$LAB/cloud"
	ip netns exec "$(lab_ns inet)" python3 "$REPO/tests/fakes/cloud_service.py" --sites "$LAB/cloud" \
		--cert "$LAB/tls/cert.pem" --key "$LAB/tls/key.pem" --bind 198.51.100.254 --port 0 --port-file "$LAB/cloud.port" --log "$LAB/log/cloud.requests" \
		</dev/null >>"$LAB/log/cloud.log" 2>&1 &
	echo $! >"$LAB/cloud.pid"
	lab_wait "the cloud service to listen" test -s "$LAB/cloud.port"
	CLOUD="https://198.51.100.254:$(cat "$LAB/cloud.port")"
}

stop_cloud() {
	kill -TERM "$(cat "$LAB/cloud.pid")" 2>/dev/null || true
}

# cloud_site SITE EXAMPLE ENABLED: publishes the example's configuration (its
# private key left out: the agent brings its own) as SITE's plan, and writes
# SITE's key file and a cloud-source local file polling every 2 s.
cloud_site() {
	python3 - "$2" "$1" "$3" "$LAB/cloud/$1-token.json" "$LAB/etc/$1.key" "$LAB/etc/$1.cloud.json" "$CLOUD" <<'PY'
import json, sys
example, site, enabled, plan_path, key_path, local_path, server = sys.argv[1:]
cfg = json.load(open(example))
key = cfg.pop("private_key")
plan = {"site_id": {"hub": 1, "b1": 2, "b2": 3}[site], "site_name": site,
        "enabled": enabled == "on", "config": cfg}
json.dump(plan, open(plan_path + ".tmp", "w"), ensure_ascii=False, indent=1)
open(key_path, "w").write(key + "\n")
json.dump({"source": "cloud", "server": server, "token": site + "-token", "poll_sec": 2},
          open(local_path, "w"))
PY
	mv "$LAB/cloud/$1-token.json.tmp" "$LAB/cloud/$1-token.json"
	site_sh "$1" "[ -s /etc/va-duvov/key ] || install -m 600 '$LAB/etc/$1.key' /etc/va-duvov/key"
}
