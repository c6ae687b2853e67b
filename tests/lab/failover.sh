# shellcheck shell=sh
# Hub failover in the namespace lab's two-hub layout (lab_layout two-hubs):
# hub-a is the site "hub" (198.51.100.10, virtual net 10.66.0.0/24), hub-b the
# site "hub2" (.13, 10.66.3.0/24); branch-1 (10.66.1.0/24) and branch-2
# (10.66.2.0/24) are transit branches preferring hub-a with hub-b on standby;
# the hubs peer with each other and with both branches. The LAN host behind
# each site answers at .25 of its virtual net.
# Sourced after lib.sh by tests/lab/run.sh and scripts/bench-failover; needs EX.
#
# FO_PROBE_MS, FO_MISSES and FO_HOLDDOWN set the branches' probe timings
# (short ones by default, for the lab); FO_SWITCH_MAX_MS bounds a switch
# (from the hub's loss to the overlay on hub-b) and every blackhole of a
# LAN-to-LAN ping.

FO_PROBE_MS=${FO_PROBE_MS:-100}
FO_MISSES=${FO_MISSES:-3}
FO_HOLDDOWN=${FO_HOLDDOWN:-5}
FO_SWITCH_MAX_MS=${FO_SWITCH_MAX_MS:-2000}

fo_example() {
	case $1 in
	hub) echo "$EX/failover-hub-a.json" ;;
	hub2) echo "$EX/failover-hub-b.json" ;;
	b1) echo "$EX/failover-branch-1.json" ;;
	b2) echo "$EX/failover-branch-2.json" ;;
	esac
}

# fo_config SITE OUT keys|nokeys: SITE's example with the watch on a
# one-second cycle, a metrics file and the probe timings; "nokeys" leaves out
# standby and the probe keys (a transit branch as it was before failover).
fo_config() {
	python3 - "$(fo_example "$1")" "$2" "$3" "$FO_PROBE_MS" "$FO_MISSES" "$FO_HOLDDOWN" <<'PY'
import json, sys
src, out, mode, probe_ms, misses, holddown = sys.argv[1:]
c = json.load(open(src))
c.update({"watch_sec": 1, "stale_sec": 4, "metrics_file": "/tmp/va-duvov.prom"})
t = c.get("transit")
if t:
    if mode == "nokeys":
        c["transit"] = {"enable": t["enable"], "via": t["via"]}
    else:
        t.update({"probe_ms": int(probe_ms), "probe_misses": int(misses), "holddown_sec": int(holddown)})
json.dump(c, open(out, "w"), ensure_ascii=False, indent=1)
PY
}

# fo_pub PEER: the public key of hub-a, hub-b, branch-1 or branch-2.
fo_pub() {
	python3 - "$EX/failover-hub-a.json" "$EX/failover-hub-b.json" "$1" <<'PY'
import json, sys
for path in sys.argv[1:3]:
    for p in json.load(open(path))["peers"]:
        if p["name"] == sys.argv[3]:
            print(p["public_key"])
            sys.exit(0)
sys.exit(1)
PY
}

# fo_active SITE: which hub's peer holds the overlay 10.66.0.0/16 on SITE's
# tunnel (hub-a, hub-b, or none).
fo_active() {
	site_sh "$1" "wg show wg0 allowed-ips" | awk -v keys="$FO_KEYS" '
		BEGIN { split(keys, k, " ") }
		/[[:space:]]10\.66\.0\.0\/16([[:space:]]|$)/ { who = ($1 == k[1] ? "hub-a" : $1 == k[2] ? "hub-b" : $1) }
		END { print (who == "" ? "none" : who) }'
}

fo_active_is() { [ "$(fo_active "$1")" = "$2" ]; }
fo_both_on() { fo_active_is b1 "$1" && fo_active_is b2 "$1"; }

# fo_endpoint HUBSITE: the underlay address the hub sends branch-1's traffic to.
fo_endpoint() {
	site_sh "$1" "wg show wg0 endpoints" | awk -v k="${FO_KEYS##* }" '$1 == k { print $2 }'
}
fo_endpoint_is() { [ "$(fo_endpoint "$1")" = "$2" ]; }

# fo_group SITE FIELD: a field of the site's failover group in its health file.
fo_group() { health "$1" "next(g for g in h['failover'] if g['group'] == 'hub-a')['$2']"; }

# fo_drop_port SITE / fo_pass_port SITE: the underlay bridge drops, or passes
# again, every frame to or from SITE's port, the underlay router's own
# included: the site's uplink is dead beyond its link, which stays up.
fo_drop_port() {
	ip netns exec "$(lab_ns inet)" nft -f - <<EOF || lab_fail "cannot cut $1's port"
table bridge lab_drop_$1 {
	chain forward {
		type filter hook forward priority 0; policy accept;
		iifname "u-$1" drop
		oifname "u-$1" drop
	}
	chain input {
		type filter hook input priority 0; policy accept;
		iifname "u-$1" drop
	}
	chain output {
		type filter hook output priority 0; policy accept;
		oifname "u-$1" drop
	}
}
EOF
}
fo_pass_port() { ip netns exec "$(lab_ns inet)" nft delete table bridge "lab_drop_$1"; }

# fo_cut A B / fo_join A B: the underlay drops, or passes again, what A and B
# send each other; both keep every other path.
fo_cut() {
	ip netns exec "$(lab_ns inet)" nft -f - <<EOF || lab_fail "cannot cut $1 from $2"
table bridge lab_cut_$1_$2 {
	chain forward {
		type filter hook forward priority 0; policy accept;
		iifname "u-$1" oifname "u-$2" drop
		iifname "u-$2" oifname "u-$1" drop
	}
}
EOF
}
fo_join() { ip netns exec "$(lab_ns inet)" nft delete table bridge "lab_cut_$1_$2"; }

# fo_start keys|nokeys: services on every LAN host, all four agents, and
# branch-1 reaching branch-2's LAN and back, and hub-a's; with the keys also
# hub-b's, and both branches on hub-a. FO_KEYS: the keys of hub-a, hub-b and
# branch-1, as fo_active and fo_endpoint need them.
fo_start() {
	FO_KEYS="$(fo_pub hub-a) $(fo_pub hub-b) $(fo_pub branch-1)"
	for s in hub hub2 b1 b2; do fo_config "$s" "$LAB/etc/$s.fo.json" "$1"; done
	start_services
	host_run b2 python3 "$REPO/tests/lab/probe.py" tcp-echo-serve 7000 </dev/null >/dev/null 2>&1 &
	for s in hub hub2 b1 b2; do start_agent "$s" "$LAB/etc/$s.fo.json"; done
	expect_reach b1 10.66.2.25 8080 b2-host
	expect_reach b2 10.66.1.25 8080 b1-host
	expect_reach b1 10.66.0.25 8080 hub-host
	[ "$1" = keys ] || return 0
	expect_reach b1 10.66.3.25 8080 hub2-host
	lab_wait "both branches to carry the overlay on hub-a" fo_both_on hub-a
}

# fo_ping_start FROM ADDRESS OUT: a timestamped ping every 50 ms from FROM's
# LAN host, in the background (FO_PING), for two minutes at most.
fo_ping_start() {
	(exec ip netns exec "$(lab_ns "${1}h")" ping -D -n -i 0.05 -W 1 -w 120 "$2" >"$3" 2>&1) &
	FO_PING=$!
}

fo_ping_stop() {
	kill -INT "$FO_PING" 2>/dev/null || true
	wait "$FO_PING" 2>/dev/null || true
}

# fo_gap OUT T0 [T1]: the longest silence of the ping in OUT that ends after
# T0 (ms) and not after T1, then the replies after T0; "none LAST" if none came.
fo_gap() { python3 "$REPO/tests/lab/probe.py" ping-gap "$@"; }
fo_answered_after() { fo_gap "$1" "$2" >/dev/null; }

# fo_ms_since T0: milliseconds since T0 (from now_ms).
fo_ms_since() { echo $(($(now_ms) - $1)); }

# fo_echo_start: a TCP connection from branch-1's LAN host to branch-2's echo
# service, a line every 0.1 s, in the background (FO_ECHO).
fo_echo_start() {
	rm -f "$LAB/echo.ready" "$LAB/echo.stop"
	(exec ip netns exec "$(lab_ns b1h)" python3 "$REPO/tests/lab/probe.py" tcp-echo-client 10.66.2.25 7000 \
		"$LAB/echo.ready" "$LAB/echo.stop" >"$LAB/echo.out" 2>&1) &
	FO_ECHO=$!
	lab_wait "the TCP connection from branch-1 to branch-2" test -e "$LAB/echo.ready"
}

# fo_echo_alive: the connection has not failed.
fo_echo_alive() {
	kill -0 "$FO_ECHO" 2>/dev/null || lab_fail "the TCP connection ended: $(cat "$LAB/echo.out")"
}

# fo_echo_stop: ends the connection cleanly and says how it went.
fo_echo_stop() {
	fo_echo_alive
	: >"$LAB/echo.stop"
	wait "$FO_ECHO" || lab_fail "the TCP connection failed: $(cat "$LAB/echo.out")"
	read -r _ lines worst <"$LAB/echo.out"
	lab_log "ok: one TCP connection branch-1 → branch-2 lived through it all: $lines lines, longest wait for an echo $worst ms"
}

# fo_pings_back WHAT: after WHAT (at the caller's T0) the LAN-to-LAN pings
# answer again, and their longest silence stays within the failover time.
fo_pings_back() {
	lab_wait "LAN-to-LAN pings after: $1" fo_answered_after "$LAB/ping.out" "$T0"
	sleep 0.5
	read -r gap _ <<EOF
$(fo_gap "$LAB/ping.out" "$T0")
EOF
	lab_log "recovery: $1 → branch-1 to branch-2 pings (50 ms) silent for $gap ms"
	[ "$gap" -le "$FO_SWITCH_MAX_MS" ] || lab_fail "LAN-to-LAN pings were silent $gap ms after: $1, more than $FO_SWITCH_MAX_MS"
}

# fo_switch_away WHAT: after hub-a's loss (the caller's T0), both branches move
# the overlay to hub-b in bounded time; LAN to LAN and hub-b's LAN work, hub-a's
# LAN does not.
fo_switch_away() {
	lab_wait "both branches to move the overlay to hub-b" fo_both_on hub-b
	ms=$(fo_ms_since "$T0")
	lab_log "measured: $1: overlay on hub-b in both branches after $ms ms"
	[ "$ms" -le "$FO_SWITCH_MAX_MS" ] || lab_fail "the switch took $ms ms, more than $FO_SWITCH_MAX_MS"
	fo_pings_back "$1"
	expect_reach b1 10.66.2.25 8080 b2-host
	expect_reach b2 10.66.1.25 8080 b1-host
	expect_reach b1 10.66.3.25 8080 hub2-host
	expect_blocked b1 10.66.0.25 8080
}

# fo_fail_back: after hub-a's return (T0) the overlay stays on hub-b for the
# hold-down, then goes back to hub-a in both branches.
fo_fail_back() {
	while [ "$(fo_ms_since "$T0")" -lt $((FO_HOLDDOWN * 1000 - 500)) ]; do
		fo_both_on hub-b || lab_fail "the overlay left hub-b $(fo_ms_since "$T0") ms after hub-a's return, inside the hold-down of $FO_HOLDDOWN s"
		sleep 0.2
	done
	lab_wait "both branches to move the overlay back to hub-a" fo_both_on hub-a
	ms=$(fo_ms_since "$T0")
	lab_log "measured: overlay back on hub-a in both branches $ms ms after its return (hold-down $FO_HOLDDOWN s)"
	[ "$ms" -le $((FO_HOLDDOWN * 1000 + 3000)) ] || lab_fail "the failback took $ms ms"
	expect_reach b1 10.66.0.25 8080 hub-host
	expect_reach b1 10.66.2.25 8080 b2-host
}

# hub-a dies for everyone, first silently (its underlay drops everything),
# then by losing its link: both branches move to hub-b and back after the
# hold-down, an open TCP connection between their LANs survives it all, and
# the tunnel device is never recreated.
scenario_failover() {
	fo_start keys
	index=$(ifindex b1)
	# Branch-1's discovery broadcasts go where its overlay goes.
	broadcast_once b1 on-hub-a hub:1 hub2:0
	fo_echo_start
	fo_ping_start b1 10.66.2.25 "$LAB/ping.out"

	T0=$(now_ms)
	fo_drop_port hub
	lab_log "hub-a's underlay drops everything"
	fo_switch_away "hub-a blackholed"
	fo_echo_alive
	lab_wait "branch-1's health file to show the switch" \
		health_is b1 "next(g for g in h['failover'] if g['group'] == 'hub-a')['active'] == 'hub-b'"
	[ "$(fo_group b1 switches)" = 1 ] || lab_fail "branch-1 counts $(fo_group b1 switches) switches, want 1"
	lab_log "ok: branch-1's health file: $(health b1 'h["failover"]')"
	grep -q "故障切换：hub-a 连续 [0-9]* 次探测无应答，隧道流量改走 hub-b" "$LAB/log/b1.log" ||
		lab_fail "branch-1 logged no switch"
	broadcast_once b1 on-hub-b hub2:1 hub:0

	T0=$(now_ms)
	fo_pass_port hub
	lab_log "hub-a's underlay passes again"
	fo_fail_back
	fo_echo_alive
	[ "$(fo_group b1 switches)" = 2 ] || lab_fail "branch-1 counts $(fo_group b1 switches) switches, want 2"
	site_sh b1 "cat /tmp/va-duvov.prom" | grep -q '^va_duvov_failover_active{group="hub-a",hub="hub-a"} 1$' ||
		lab_fail "branch-1's metrics do not show hub-a active"
	broadcast_once b1 back-on-hub-a hub:1 hub2:0
	fo_ping_stop

	fo_ping_start b1 10.66.2.25 "$LAB/ping.out"
	sleep 1
	T0=$(now_ms)
	ip -n "$(lab_ns inet)" link set u-hub down
	lab_log "hub-a's link is down"
	fo_switch_away "hub-a's link down"
	T0=$(now_ms)
	ip -n "$(lab_ns inet)" link set u-hub up
	lab_log "hub-a's link is up"
	fo_fail_back
	fo_ping_stop
	fo_echo_stop
	[ "$(ifindex b1)" = "$index" ] || lab_fail "branch-1's tunnel was recreated"
	lab_log "ok: four switches in place (wg0 ifindex $index kept), $(fo_group b1 switches) counted by branch-1"
}

# fo_samples SITE SECS OUT: the hub holding the overlay on SITE, sampled every
# 0.2 s for SECS seconds into OUT (one line a change), in the background (FO_SAMPLER).
fo_samples() {
	(
		end=$(($(now_ms) + $2 * 1000))
		last=""
		while [ "$(now_ms)" -lt "$end" ]; do
			cur=$(fo_active "$1")
			[ "$cur" = "$last" ] || echo "$(now_ms) $cur"
			last=$cur
			sleep 0.2
		done
	) >"$3" &
	FO_SAMPLER=$!
}

# hub-a goes down and up every second for 15 s: one switch away, none back
# while it flaps, one back after the hold-down; no LAN-to-LAN silence longer
# than a switch.
scenario_flap() {
	# What the branches did during the flapping is read after it, before the
	# hold-down ends: 10 s leaves room for that on a loaded machine.
	[ "$FO_HOLDDOWN" -ge 10 ] || FO_HOLDDOWN=10
	fo_start keys
	fo_ping_start b1 10.66.2.25 "$LAB/ping.out"
	fo_samples b1 $((25 + 2 * FO_HOLDDOWN)) "$LAB/samples.b1"
	sleep 1
	T0=$(now_ms)
	flap_start=$T0
	i=0
	while :; do
		fo_drop_port hub
		sleep 1
		fo_pass_port hub
		flap_end=$(now_ms)
		i=$((i + 1))
		[ "$i" -lt 8 ] || break
		sleep 1
	done
	# The quick look (wg) first, the health files' counts after it.
	fo_both_on hub-b || lab_fail "the overlay is not on hub-b after the flapping"
	n=$(fo_group b1 switches)
	n2=$(fo_group b2 switches)
	lab_log "measured: hub-a flapped for $(((flap_end - T0) / 1000)) s; branch-1 counts $n switch(es), branch-2 $n2"
	[ "$n" = 1 ] || lab_fail "branch-1 switched $n times while hub-a flapped, want 1"
	[ "$n2" = 1 ] || lab_fail "branch-2 switched $n2 times while hub-a flapped, want 1"
	read -r gap _ <<EOF
$(fo_gap "$LAB/ping.out" "$T0" "$flap_end")
EOF
	lab_log "measured: longest LAN-to-LAN silence while hub-a flapped: $gap ms"
	[ "$gap" -le "$FO_SWITCH_MAX_MS" ] || lab_fail "LAN-to-LAN pings were silent $gap ms while hub-a flapped"
	T0=$flap_end
	fo_fail_back
	wait "$FO_SAMPLER"
	lab_log "overlay on branch-1 (ms since the flapping began, hub): $(awk -v t="$flap_start" '{ printf "%d %s  ", $1 - t, $2 }' "$LAB/samples.b1")"
	changes=$(($(wc -l <"$LAB/samples.b1") - 1))
	[ "$changes" = 2 ] || lab_fail "branch-1's overlay changed hands $changes times, want 2 (away and back)"
	fo_ping_stop
	lab_log "ok: a flapping hub caused one switch away and one back after it was steady for $FO_HOLDDOWN s"
}

# fo_reach_table: which of the three far LANs branch-1's host reaches (one try each).
fo_reach_table() {
	out=""
	for t in "10.66.3.25 hub-b" "10.66.2.25 branch-2" "10.66.0.25 hub-a"; do
		if reach b1 "${t% *}" 8080 >/dev/null 2>&1; then out="$out ${t#* }:yes"; else out="$out ${t#* }:no"; fi
	done
	echo "${out# }"
}

# Only the path between branch-1 and hub-a is lost; hub-a still serves
# branch-2. Without the failover keys branch-1 reaches nothing; with them it
# moves to hub-b and keeps hub-b's LAN (branch-2 and hub-a's LAN stay out of
# reach: the two branches use different hubs).
scenario_onepath() {
	fo_start nokeys
	fo_cut b1 hub
	lab_log "the path between branch-1 and hub-a is cut"
	sleep 3
	expect_reach b2 10.66.0.25 8080 hub-host
	before=$(fo_reach_table)
	lab_log "measured: without failover keys branch-1 reaches: $before"
	for s in b2 b1; do
		stop_agent "$s"
		fo_config "$s" "$LAB/etc/$s.fo.json" keys
		start_agent "$s" "$LAB/etc/$s.fo.json"
	done
	T0=$(now_ms)
	lab_wait "branch-1 to move the overlay to hub-b" fo_active_is b1 hub-b
	lab_log "measured: branch-1 on hub-b $(fo_ms_since "$T0") ms after its agent applied"
	expect_reach b1 10.66.3.25 8080 hub2-host
	sleep 2
	fo_active_is b2 hub-a || lab_fail "branch-2 left hub-a, which it still reaches"
	expect_reach b2 10.66.0.25 8080 hub-host
	after=$(fo_reach_table)
	lab_log "measured: with failover keys branch-1 reaches: $after"
	for r in $before; do
		case $r in
		*:yes) case " $after " in *" $r "*) ;; *) lab_fail "branch-1 lost ${r%:*} with the failover keys" ;; esac ;;
		esac
	done
	lab_log "ok: one lost path: branch-1 keeps hub-b's LAN, nothing it reached before is lost"
}

# fo_uplinks: branch-1 gets a second uplink, wwan on 203.0.113.0/24 through the
# underlay router (a default route of higher metric), and its primary sees
# only its gateway on its link, so that every site is reached through a
# default route. As multi-WAN routers do, each uplink's address has a rule
# sending what leaves from it through that uplink's own table. The router
# forwards between the two and, as a carrier does, drops what arrives on the
# second uplink from another uplink's address.
fo_uplinks() {
	inet=$(lab_ns inet)
	ns=$(lab_ns b1)
	ip netns exec "$inet" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=0 \
		net.ipv4.conf.ul.send_redirects=0 net.ipv4.conf.all.rp_filter=1
	ip -n "$inet" link add u-b1w type veth peer name wwan netns "$ns"
	ip -n "$inet" addr add 203.0.113.254/24 dev u-b1w
	ip -n "$inet" link set u-b1w up
	ip netns exec "$inet" sysctl -qw net.ipv4.conf.u-b1w.rp_filter=1
	ip -n "$ns" addr add 203.0.113.11/24 dev wwan
	ip -n "$ns" link set wwan up
	ip -n "$ns" addr flush dev wan
	ip -n "$ns" addr add 198.51.100.11 peer 198.51.100.254 dev wan
	ip -n "$ns" route add default via 198.51.100.254 dev wan metric 10
	ip -n "$ns" route add default via 203.0.113.254 dev wwan metric 20
	ip -n "$ns" route add default via 198.51.100.254 dev wan table 100
	ip -n "$ns" rule add from 198.51.100.11 lookup 100 pref 100
	ip -n "$ns" route add default via 203.0.113.254 dev wwan table 101
	ip -n "$ns" rule add from 203.0.113.11 lookup 101 pref 101
}

# branch-1's primary uplink dies beyond its link (its address and its rule
# stay, the uplink's check removes its default route from the main table),
# then comes back: the tunnel leaves by the second uplink at once, then by
# the primary again, without restarting the tunnel. WireGuard sends from the
# source address it cached, which the rule keeps on the dead uplink until a
# handshake times out; after the return it would stay on the second uplink for
# as long as that works.
scenario_uplink() {
	fo_uplinks
	fo_start keys
	index=$(ifindex b1)
	agent=$(cat "$LAB/agent.b1")
	lab_wait "hub-a to see branch-1 at its primary address" fo_endpoint_is hub 198.51.100.11:51820
	fo_ping_start b1 10.66.2.25 "$LAB/ping.out"
	sleep 1

	T0=$(now_ms)
	fo_drop_port b1
	ip -n "$(lab_ns b1)" route del default via 198.51.100.254 dev wan
	lab_log "branch-1's primary uplink is dead, its default route gone, its address kept"
	lab_wait "hub-a to see branch-1 at its second uplink" fo_endpoint_is hub 203.0.113.11:51820
	lab_log "measured: hub-a hears branch-1 from its second uplink $(fo_ms_since "$T0") ms after the loss"
	fo_pings_back "primary uplink lost"
	expect_reach b1 10.66.0.25 8080 hub-host
	expect_reach b1 10.66.3.25 8080 hub2-host
	lab_wait "hub-b to see branch-1 at its second uplink" fo_endpoint_is hub2 203.0.113.11:51820

	T0=$(now_ms)
	fo_pass_port b1
	ip -n "$(lab_ns b1)" route add default via 198.51.100.254 dev wan metric 10
	lab_log "branch-1's primary uplink is back"
	lab_wait "hub-a to see branch-1 at its primary again" fo_endpoint_is hub 198.51.100.11:51820
	lab_log "measured: hub-a hears branch-1 from its primary $(fo_ms_since "$T0") ms after its return"
	lab_wait "hub-b to see branch-1 at its primary again" fo_endpoint_is hub2 198.51.100.11:51820
	expect_reach b1 10.66.2.25 8080 b2-host
	expect_reach b1 10.66.0.25 8080 hub-host
	fo_ping_stop
	read -r gap _ <<EOF
$(fo_gap "$LAB/ping.out" "$T0")
EOF
	lab_log "measured: longest LAN-to-LAN silence after the return: $gap ms"
	kill -0 "$agent" 2>/dev/null || lab_fail "the agent of branch-1 is gone"
	[ "$(ifindex b1)" = "$index" ] || lab_fail "branch-1's tunnel was recreated"
	grep -q "上行链路变化（.*），已重设 [0-9]* 个对端的 endpoint" "$LAB/log/b1.log" ||
		lab_fail "branch-1 logged no uplink change"
	lab_log "measured: branch-1 logged $(grep -c "上行链路变化" "$LAB/log/b1.log") uplink change(s) and counts $(fo_group b1 switches) hub switch(es)"
	lab_log "ok: the tunnel followed the uplink both ways in place (wg0 ifindex $index kept)"
}
