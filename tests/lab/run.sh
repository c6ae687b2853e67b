#!/bin/sh
# End-to-end runs of the agent in a namespace lab (see lib.sh for the layout).
# Usage: tests/lab/run.sh SCENARIO...   (mesh broadcast relay idempotent
#        idempotent-iptables cloud restart rollback revoke reresolve fw3-restart
#        fw4-loss device-loss carrier owrt-status hotplug reload failover flap onepath
#        uplink, or all). Each scenario builds a fresh lab and
#        removes it again, also when it fails or is interrupted.
# Exit status 77 means skipped (not root, or a tool or the agent is missing).
# VA_DUVOV names the agent binary (default build/va-duvov).
set -eu
REPO=$(cd "$(dirname "$0")/../.." && pwd)
AGENT=${VA_DUVOV:-$REPO/build/va-duvov}
EX="$REPO/examples/lab"

skip() {
	echo "lab: skipped: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
[ -x "$AGENT" ] || skip "no agent binary at $AGENT"
for tool in ip nft iptables-save wg wg-quick wireguard-go nsenter unshare python3 ping; do
	command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done


. "$REPO/tests/lab/lib.sh"

start_mesh() {
	start_services
	start_agent hub "$EX/hub.json"
	start_agent b1 "$EX/branch-1.json"
	start_agent b2 "$EX/branch-2.json"
}

start_relayed() {
	start_services
	start_agent relay "$EX/relay.json"
	start_agent hub "$EX/relay-hub.json"
	start_agent b1 "$EX/relay-branch-1.json"
	start_agent b2 "$EX/relay-branch-2.json"
}

mesh_reachable() {
	expect_reach b1 10.66.0.25 8080 hub-host
	expect_reach b1 10.66.2.25 8080 b2-host
	expect_reach b2 10.66.1.25 8080 b1-host
	expect_reach hub 10.66.1.25 8080 b1-host
	expect_reach hub 10.66.2.25 8080 b2-host
}

# broadcast_once FROM PAYLOAD SITE:WANT...: a broadcast on FROM's LAN arrives
# WANT times, as a broadcast from the site router, on each SITE's LAN.
broadcast_once() {
	from=$1
	payload=$2
	shift 2
	sites=""
	for pair in "$@"; do sites="$sites ${pair%%:*}"; done
	# shellcheck disable=SC2086 # one word per site
	bcast_listen $sites
	probe "$from" udp-bcast 37020 "$payload"
	bcast_collect
	for pair in "$@"; do
		s=${pair%%:*}
		want=${pair#*:}
		read -r n rest <"$LAB/count.$s"
		[ "$n" = "$want" ] || lab_fail "broadcast from $from arrived $n times on $s's LAN, want $want ($rest)"
		if [ "$n" -gt 0 ] && [ "$rest" != "$payload@192.168.1.1" ]; then
			lab_fail "broadcast on $s's LAN is '$rest', want '$payload@192.168.1.1'"
		fi
		lab_log "ok: broadcast from $from arrived $n time(s) on $s's LAN"
	done
}

scenario_mesh() {
	start_mesh
	mesh_reachable
}

scenario_broadcast() {
	start_mesh
	mesh_reachable
	broadcast_once b1 from-b1 hub:1 b2:1
	broadcast_once hub from-hub b1:1 b2:1
	for s in hub b1 b2; do lab_log "$s counters: $(status_counters "$s")"; done
	lab_down
	lab_up
	start_relayed
	expect_reach b1 10.66.2.25 8080 b2-host
	broadcast_once b1 via-relay-b1 b2:1 hub:0
	broadcast_once hub via-relay-hub b1:0 b2:0
}

scenario_relay() {
	start_relayed
	expect_reach b1 10.66.2.25 8080 b2-host
	expect_blocked b1 10.66.2.25 9090
	expect_blocked b2 10.66.1.25 8080
	if ping_once b2 10.66.1.25 >/dev/null 2>&1; then
		lab_fail "b2 pinged 10.66.1.25 across the strict relay"
	fi
	lab_log "ok: strict relay passes branch-1 to branch-2 on 8080 only and nothing back"
}

# reapply SITE: runs the site's apply script again, as the agent wrote it.
reapply() {
	site_sh "$1" "sh /tmp/qv_sdwan/apply.sh" >>"$LAB/log/$1.log" 2>&1 ||
		lab_fail "apply script of $1 failed again (see $LAB/log/$1.log)"
}

idempotent_with() {
	if [ -n "$1" ]; then
		for f in hub branch-1 branch-2; do
			python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); c["firewall_backend"]=sys.argv[2]; json.dump(c,open(sys.argv[3],"w"))' \
				"$EX/$f.json" "$1" "$LAB/etc/$f.$1.json"
		done
		start_services
		start_agent hub "$LAB/etc/hub.$1.json"
		start_agent b1 "$LAB/etc/branch-1.$1.json"
		start_agent b2 "$LAB/etc/branch-2.$1.json"
	else
		start_mesh
	fi
	mesh_reachable
	for s in hub b1 b2; do site_state "$s" >"$LAB/state1.$s"; done
	for s in hub b1 b2; do reapply "$s"; done
	mesh_reachable
	for s in hub b1 b2; do
		site_state "$s" >"$LAB/state2.$s"
		if ! diff -u "$LAB/state1.$s" "$LAB/state2.$s" >&2; then
			lab_fail "applying again changed $s"
		fi
		lab_log "ok: applying again left $s unchanged"
	done
}

start_cloud_mesh() {
	start_cloud
	cloud_site hub "$EX/hub.json" on
	cloud_site b1 "$EX/branch-1.json" on
	cloud_site b2 "$EX/branch-2.json" on
	start_services
	for s in hub b1 b2; do start_agent "$s" "$LAB/etc/$s.cloud.json"; done
	mesh_reachable
}

hub_has_tunnel() { site_sh hub "ip link show dev wg0"; }
hub_has_no_tunnel() {
	site_sh hub "! ip link show dev wg0 && ! uci -q get firewall.sdwan && ! nft list table ip qv_sdwan &&
		! uci -q get firewall.sdwan_include && ! test -e /etc/va-duvov/qv_sdwan_fw.sh"
}
hub_mtu_is() { site_sh hub "ip link show dev wg0 | grep -q 'mtu $1 '"; }

scenario_cloud() {
	start_cloud_mesh
	python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); c["mtu"]=1380; json.dump(c,open(sys.argv[2],"w"))' \
		"$EX/hub.json" "$LAB/etc/hub.mtu.json"
	cloud_site hub "$LAB/etc/hub.mtu.json" on
	lab_wait "the hub to apply the changed plan" hub_mtu_is 1380
	lab_log "ok: changed plan applied at the next poll (hub tunnel MTU 1380)"
	expect_reach b1 10.66.0.25 8080 hub-host
	cloud_site hub "$LAB/etc/hub.mtu.json" off
	lab_wait "the hub to tear its tunnel down" hub_has_no_tunnel
	site_sh hub "test ! -e /etc/va-duvov/last-good.json" || lab_fail "the hub kept its cache after the teardown"
	lab_log "ok: disabled plan tore the hub's tunnel, firewall zone and include, mapping table and cache down"
	expect_blocked b1 10.66.0.25 8080
	cloud_site hub "$LAB/etc/hub.mtu.json" on
	lab_wait "the hub to bring its tunnel back" hub_has_tunnel
	expect_reach b1 10.66.0.25 8080 hub-host
	expect_reach hub 10.66.2.25 8080 b2-host
	lab_log "ok: enabled again, traffic flows"
}

# A restart with the service unreachable brings the tunnel back from the cache.
scenario_restart() {
	start_cloud_mesh
	site_sh hub "test -s /etc/va-duvov/last-good.json" || lab_fail "the hub wrote no cache"
	stop_agent hub
	stop_cloud
	site_sh hub "ifdown wg0; nft delete table ip qv_sdwan"
	expect_blocked b1 10.66.0.25 8080
	start_agent hub "$LAB/etc/hub.cloud.json"
	grep -q "已用上次配置启动隧道（版本 1，对端 2 个）" "$LAB/log/hub.log" ||
		lab_fail "the hub did not log its start from the cache"
	expect_reach b1 10.66.0.25 8080 hub-host
	expect_reach hub 10.66.2.25 8080 b2-host
	lab_log "ok: restarted from the cache while the service is down"
}

# rollback: the stand-in cloud service sits on the hub's LAN, so branch-1
# reaches it only through its tunnel (at 10.66.0.25, the hub LAN host in the
# hub's virtual net). branch-1 starts from a cache of the good plan (version
# 1); version 2 names a wrong hub key, revokes branch-2 and cuts it off; within
# its confirm_sec it must go back to version 1 without branch-2, get its tunnel
# back and tell the service.
# revoke: version 2 only revokes branch-2, and the service is lost after it
# while the tunnel stays healthy: version 2 stays, branch-2 stays out.

# rollback_plan VER WRONG_KEY OUT [DROP]: the plan of branch-1, with a wrong
# hub key when WRONG_KEY is yes and without the peer named DROP.
rollback_plan() {
	python3 - "$EX/branch-1.json" "$1" "$2" "$3" "${4-}" <<'PY'
import base64, json, os, sys
example, ver, wrong_key, out, drop = sys.argv[1:]
cfg = json.load(open(example))
cfg["private_key"] = ""
cfg["peers"] = [p for p in cfg["peers"] if p["name"] != drop]
if wrong_key == "yes":
    key = base64.b64encode(os.urandom(32)).decode()
    cfg["hub_public_key"] = key
    for p in cfg["peers"]:
        if p["name"] == "hub":
            p["public_key"] = key
json.dump({"ver": int(ver), "site_name": "b1", "config": cfg}, open(out + ".tmp", "w"))
os.rename(out + ".tmp", out)
PY
}

rollback_report_seen() {
	# "版本 2 已回退" at the head of err, sent with the version rolled back to.
	grep '"query": "err=%E7%89%88%E6%9C%AC+2+%E5%B7%B2%E5%9B%9E%E9%80%80' "$LAB/log/rbcloud.requests" |
		grep -q '&ver=1"'
}

rollback_polls() { [ "$(grep -c . "$LAB/log/rbcloud.requests" 2>/dev/null)" -ge "$1" ]; }

rollback_now() { date +%s.%N; }
rollback_since() { python3 -c 'import sys; print("%.1f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$1" "$2"; }

# branch2_configured: branch-1's tunnel has a peer with branch-2's key.
branch2_configured() {
	key=$(python3 -c 'import json,sys; print(next(p["public_key"] for p in json.load(open(sys.argv[1]))["peers"] if p["name"] == "branch-2"))' "$EX/branch-1.json")
	site_sh b1 "wg show wg0 peers" | grep -qF "$key"
}

# rollback_lab CONFIRM_SEC WATCH_SEC: the service on the hub's LAN, branch-1
# polling it through its tunnel from the cache of version 1, and its watch
# seeing the hub up.
rollback_lab() {
	# The service's certificate names the address the branch dials. The bundle
	# grows in place, so the sites' bind mounts of it see the addition.
	openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
		-keyout "$LAB/tls/rb-key.pem" -out "$LAB/tls/rb-cert.pem" -days 2 -subj /CN=va-duvov-lab-lan \
		-addext subjectAltName=IP:10.66.0.25 >/dev/null 2>&1
	cat "$LAB/tls/rb-cert.pem" >>"$LAB/tls/bundle.crt"
	mkdir -p "$LAB/rbcloud"
	rollback_plan 1 no "$LAB/rbcloud/b1-token.json"
	host_run hub python3 "$REPO/tests/fakes/cloud_service.py" --sites "$LAB/rbcloud" \
		--cert "$LAB/tls/rb-cert.pem" --key "$LAB/tls/rb-key.pem" --bind 192.168.1.25 --port 0 \
		--port-file "$LAB/rbcloud.port" --log "$LAB/log/rbcloud.requests" \
		</dev/null >>"$LAB/log/rbcloud.log" 2>&1 &
	lab_wait "the cloud service on the hub's LAN to listen" test -s "$LAB/rbcloud.port"

	python3 - "$EX/branch-1.json" "$LAB/etc/b1.key" "$LAB/etc/b1.cache.json" "$LAB/etc/b1.rb.json" \
		"https://10.66.0.25:$(cat "$LAB/rbcloud.port")" "$1" "$2" <<'PY'
import json, sys
example, key_path, cache_path, local_path, server, confirm, watch = sys.argv[1:]
cfg = json.load(open(example))
open(key_path, "w").write(cfg["private_key"] + "\n")
cfg["private_key"] = ""
json.dump({"ver": 1, "applied_at": "2026-01-01T00:00:00Z", "config": cfg}, open(cache_path, "w"), indent=2)
json.dump({"source": "cloud", "server": server, "token": "b1-token", "poll_sec": 1,
           "confirm_sec": int(confirm), "watch_sec": int(watch)}, open(local_path, "w"))
PY
	site_sh b1 "install -m 600 '$LAB/etc/b1.key' /etc/va-duvov/key &&
		install -m 600 '$LAB/etc/b1.cache.json' /etc/va-duvov/last-good.json"
	start_services
	start_agent hub "$EX/hub.json"
	start_agent b1 "$LAB/etc/b1.rb.json"
	expect_reach b1 10.66.0.25 8080 hub-host
	lab_wait "branch-1 to poll the service through its tunnel" rollback_polls 2
	lab_log "ok: branch-1 polls the service on the hub's LAN through its tunnel"
	# The evidence against a change is a peer that was up before it.
	lab_wait "branch-1's watch to see the hub up" health_is b1 'peer("hub")["state"] == "up"'
	branch2_configured || lab_fail "branch-1 has no branch-2 peer in version 1"
}

scenario_rollback() {
	rollback_lab 8 10
	rollback_plan 2 yes "$LAB/rbcloud/b1-token.json" branch-2
	bad_at=$(rollback_now)
	lab_wait "branch-1 to apply the bad plan" grep -q "配置已更新：版本 2，" "$LAB/log/b1.log"
	applied_at=$(rollback_now)
	expect_blocked b1 10.66.0.25 8080
	lab_wait "branch-1 to roll the bad plan back" \
		grep -q "云端连接在变更后 8 秒内未恢复，已从版本 2 回退到版本 1" "$LAB/log/b1.log"
	expect_reach b1 10.66.0.25 8080 hub-host
	back_at=$(rollback_now)
	lab_wait "the service to hear of the rollback" rollback_report_seen
	lab_log "ok: the service got the rollback report in err, with version 1 in force"
	site_sh b1 "test ! -e /etc/va-duvov/probation.json && test ! -e /etc/va-duvov/previous.json" ||
		lab_fail "branch-1 kept its probation files after the rollback"
	grep -q "回退没有恢复版本 2 删除的对端：\[branch-2\]" "$LAB/log/b1.log" ||
		lab_fail "branch-1 did not log the peer it kept out"
	! branch2_configured || lab_fail "the rollback brought back branch-2, which version 2 revoked"
	lab_log "ok: the hub's key came back, the revoked branch-2 did not"
	lab_log "measured: bad plan published to tunnel restored $(rollback_since "$bad_at" "$back_at") s;" \
		"applied after $(rollback_since "$bad_at" "$applied_at") s, restored $(rollback_since "$applied_at" "$back_at") s" \
		"after that (confirm_sec 8, poll_sec 1)"
}

scenario_revoke() {
	rollback_lab 8 1
	echo "cut 2" >"$LAB/rbcloud/mode"
	rollback_plan 2 no "$LAB/rbcloud/b1-token.json" branch-2
	lab_wait "branch-1 to apply the revocation" grep -q "配置已更新：版本 2，" "$LAB/log/b1.log"
	lab_wait "branch-1 to keep version 2 through the outage" \
		grep -q "云端连接在变更后 8 秒内未恢复，但隧道运行正常，保留版本 2" "$LAB/log/b1.log"
	! grep -q "已从版本 2 回退" "$LAB/log/b1.log" || lab_fail "branch-1 rolled a healthy change back"
	! branch2_configured || lab_fail "branch-1 has branch-2 back"
	expect_reach b1 10.66.0.25 8080 hub-host
	site_sh b1 "test ! -e /etc/va-duvov/probation.json && test ! -e /etc/va-duvov/previous.json" ||
		lab_fail "branch-1 kept its probation files"
	lab_log "ok: a service outage with a healthy tunnel kept version 2, branch-2 stays revoked"
}

# --- The watch: each scenario runs it on short thresholds (a cycle a second, a
# peer stale after 4 s without a sign of life) so that it passes in seconds.

# watch_config EXAMPLE OUT [KEY=JSON...]: the example with the watch's short
# thresholds and the given top-level keys replaced.
watch_config() {
	python3 - "$@" <<'PY'
import json, sys
src, out = sys.argv[1:3]
c = json.load(open(src))
c.update({"watch_sec": 1, "stale_sec": 4})
for kv in sys.argv[3:]:
    k, v = kv.split("=", 1)
    c[k] = json.loads(v)
json.dump(c, open(out, "w"), ensure_ascii=False)
PY
}

# keepalive_all FILE SECONDS: every peer of the configuration in FILE sends
# keepalives that often, so that received bytes grow while the path is open.
keepalive_all() {
	python3 - "$1" "$2" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
for p in c.get("peers", []):
    p["keepalive"] = int(sys.argv[2])
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False)
PY
}

# recovered WHAT T0: the one line the lead quotes for each recovery.
recovered() { lab_log "recovery: $1 in $(since "$2") s"; }

# watch_mesh [KEY=JSON...]: hub and branch-1 with the watch on, hub and
# branch-1 reaching each other's LAN.
watch_mesh() {
	watch_config "$EX/hub.json" "$LAB/etc/hub.watch.json" "$@"
	watch_config "$EX/branch-1.json" "$LAB/etc/b1.watch.json" "$@"
	start_services
	start_agent hub "$LAB/etc/hub.watch.json"
	start_agent b1 "$LAB/etc/b1.watch.json"
	expect_reach b1 10.66.0.25 8080 hub-host
	expect_reach hub 10.66.1.25 8080 b1-host
	lab_wait "the hub's first health file" health_is hub '"peers" in h'
}

# The hub moves to another underlay address; its name follows in the
# branch's hosts file, and the branch finds it again without a restart.
scenario_reresolve() {
	printf '198.51.100.10 hub.lab\n' >"$LAB/etc/hosts.b1"
	site_sh b1 "mount --bind '$LAB/etc/hosts.b1' /etc/hosts" || lab_fail "cannot give branch-1 its own hosts file"
	python3 - "$EX/branch-1.json" "$LAB/etc/b1.name.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["hub_endpoint"] = "hub.lab:51820"
for p in c["peers"]:
    if p["name"] == "hub":
        p["endpoint"] = "hub.lab:51820"
        p["keepalive"] = 1
json.dump(c, open(sys.argv[2], "w"))
PY
	watch_config "$EX/hub.json" "$LAB/etc/hub.watch.json"
	watch_config "$LAB/etc/b1.name.json" "$LAB/etc/b1.watch.json"
	start_services
	start_agent hub "$LAB/etc/hub.watch.json"
	start_agent b1 "$LAB/etc/b1.watch.json"
	expect_reach b1 10.66.0.25 8080 hub-host
	# Pings keep the hub up on branch-1 (the hub, without keepalives, sends
	# only answers; sending on its own from its new address would let WireGuard
	# roam to it without any resolution).
	host_run b1 ping -q -i 0.5 -W 1 -w 180 10.66.0.25 >/dev/null 2>&1 &
	agent=$(cat "$LAB/agent.b1")
	index=$(ifindex b1)
	lab_wait "branch-1's health file to name the hub's endpoint" \
		health_is b1 'peer("hub")["endpoint"] == "198.51.100.10:51820"'

	t0=$(now_ms)
	site_sh hub "sysctl -qw net.ipv4.conf.wan.promote_secondaries=1 &&
		ip addr add 198.51.100.20/24 dev wan && ip addr del 198.51.100.10/24 dev wan &&
		ip route replace default via 198.51.100.254"
	# Rewritten in place: the bind mount holds on to the file, not its name.
	printf '198.51.100.20 hub.lab\n' >"$LAB/etc/hosts.b1"
	lab_log "hub moved to 198.51.100.20, hub.lab follows"
	expect_reach b1 10.66.0.25 8080 hub-host
	recovered "hub address change (name re-resolved)" "$t0"
	kill -0 "$agent" 2>/dev/null || lab_fail "the agent of branch-1 is gone"
	[ "$(ifindex b1)" = "$index" ] || lab_fail "branch-1's tunnel was recreated"
	lab_wait "branch-1's health file to show the new endpoint" \
		health_is b1 'peer("hub")["endpoint"] == "198.51.100.20:51820" and h["reresolves"] >= 1'
	grep -q '198\.51\.100\.10.*198\.51\.100\.20' "$LAB/log/b1.log" ||
		lab_fail "branch-1 logged no change of the hub's address"
	lab_log "ok: branch-1 re-resolved hub.lab to 198.51.100.20 in place ($(health b1 '"reresolves=%d" % h["reresolves"]'))"
}

# fw3 on iptables: a firewall restart flushes every chain, the mapping's
# included; the include and the watch bring it back, the tunnel stays.
scenario_fw3_restart() {
	for s in hub b1; do site_sh "$s" "ln -sf '$REPO/tests/fakes/firewall3' /etc/init.d/firewall"; done
	watch_mesh firewall_backend='"iptables"'
	site_sh hub "uci -q get firewall.sdwan_include.path" >/dev/null || lab_fail "the hub registered no firewall include"
	index=$(ifindex hub)
	t0=$(now_ms)
	site_sh hub "/etc/init.d/firewall restart" || lab_fail "the stand-in firewall did not restart"
	lab_log "fw3 restarted on the hub"
	expect_reach b1 10.66.0.25 8080 hub-host
	recovered "fw3 firewall restart" "$t0"
	site_sh hub "iptables -t nat -C PREROUTING -j qv_sdwan_pre" || lab_fail "the jump to the mapping chain is missing"
	[ "$(ifindex hub)" = "$index" ] || lab_fail "the hub's tunnel was restarted"
	lab_log "ok: mapping back after fw3's restart, tunnel untouched (ifindex $index)"
}

# fw4: the mapping table deleted, then the whole ruleset flushed.
scenario_fw4_loss() {
	watch_mesh
	index=$(ifindex hub)
	before=$(health hub 'h["repairs"]')
	t0=$(now_ms)
	site_sh hub "nft delete table ip qv_sdwan"
	expect_reach b1 10.66.0.25 8080 hub-host
	recovered "mapping table deleted" "$t0"
	site_sh hub "nft list table ip qv_sdwan" >/dev/null || lab_fail "the mapping table is not back"
	lab_wait "the hub to count the repair" health_is hub "h['repairs'] >= $before + 1"
	# A piece lost again at the very next check counts as a repair that did
	# not stick and waits out a back-off; a few cycles with the table standing
	# make the second loss a fresh one.
	sleep 3
	t0=$(now_ms)
	site_sh hub "nft flush ruleset"
	expect_reach b1 10.66.0.25 8080 hub-host
	recovered "nft ruleset flushed" "$t0"
	[ "$(ifindex hub)" = "$index" ] || lab_fail "the hub's tunnel was restarted"
	lab_wait "the hub to count its repairs" health_is hub "h['repairs'] >= $before + 2"
	lab_log "ok: mapping table restored twice, tunnel untouched (ifindex $index, $(health hub '"repairs=%d" % h["repairs"]'))"
}

# The tunnel device itself deleted: only a full apply brings it back.
scenario_device_loss() {
	watch_mesh
	index=$(ifindex hub)
	t0=$(now_ms)
	site_sh hub "ip link del wg0"
	expect_reach b1 10.66.0.25 8080 hub-host
	recovered "tunnel device deleted" "$t0"
	expect_reach hub 10.66.1.25 8080 b1-host
	[ "$(ifindex hub)" != "$index" ] || lab_fail "wg0 kept its index: it was never deleted"
	lab_log "ok: tunnel device recreated by a full apply (ifindex $index → $(ifindex hub))"
}

# The underlay drops the tunnel's UDP: the peer goes stale, then up again.
scenario_carrier() {
	watch_config "$EX/hub.json" "$LAB/etc/hub.watch.json"
	watch_config "$EX/branch-1.json" "$LAB/etc/b1.watch.json"
	keepalive_all "$LAB/etc/hub.watch.json" 1
	keepalive_all "$LAB/etc/b1.watch.json" 1
	start_services
	start_agent hub "$LAB/etc/hub.watch.json"
	start_agent b1 "$LAB/etc/b1.watch.json"
	expect_reach b1 10.66.0.25 8080 hub-host
	lab_wait "branch-1 to see the hub up" health_is b1 'peer("hub")["state"] == "up"'
	health b1 | python3 "$REPO/tests/lab/health_check.py" "$REPO/docs/health.md" ||
		lab_fail "branch-1's health file does not match docs/health.md"
	inet=$(lab_ns inet)
	# The underlay is a bridge: the bridge family sees what it forwards.
	ip netns exec "$inet" nft -f - <<'NFT' || lab_fail "cannot drop the tunnel's datagrams"
table bridge lab_carrier {
	chain forward {
		type filter hook forward priority 0; policy accept;
		udp dport 51820 drop
		udp sport 51820 drop
	}
}
NFT
	t0=$(now_ms)
	lab_log "the underlay drops the tunnel's UDP"
	lab_wait "branch-1 to see the hub stale" health_is b1 'peer("hub")["state"] == "stale"'
	lab_log "ok: hub stale on branch-1 after $(since "$t0") s"
	ip netns exec "$inet" nft delete table bridge lab_carrier
	t0=$(now_ms)
	lab_wait "branch-1 to see the hub up again" health_is b1 'peer("hub")["state"] == "up"'
	lab_log "ok: hub up again on branch-1 after $(since "$t0") s"
	expect_reach b1 10.66.0.25 8080 hub-host
	health b1 | python3 "$REPO/tests/lab/health_check.py" "$REPO/docs/health.md" ||
		lab_fail "branch-1's health file does not match docs/health.md"
	lab_log "ok: branch-1's health file matches docs/health.md:"
	health b1 >&2
}

# --- The OpenWrt integration: the rpcd plugin, the init script's status and
# the hotplug script, run inside a site beside its real agent, with the
# stand-ins of ubus (and procd's service object), jsonfilter and rc.common.

# owrt_install SITE LOCALFILE: the site's copies of the package's scripts with
# the local file the agent was given (the default health file is the agent's,
# in the site's own /run/va-duvov). procd's view of the service is the site's agent.
owrt_install() {
	d=$LAB/owrt.$1
	mkdir -p "$d/rpcd" "$d/procd"
	sed -e "s|^CONF=.*|CONF=$2|" "$REPO/openwrt/files/va-duvov.rpcd" >"$d/rpcd/va-duvov"
	chmod 755 "$d/rpcd/va-duvov"
	sed "s|^RPCD_PLUGIN=.*|RPCD_PLUGIN=$d/rpcd/va-duvov|" "$REPO/openwrt/files/va-duvov.init" >"$d/init"
	[ ! -f "$LAB/agent.$1" ] || cp "$LAB/agent.$1" "$d/procd/va-duvov.pid"
}

# owrt_sh SITE COMMAND: COMMAND inside the site with the stand-ins first on the path.
owrt_sh() {
	site_sh "$1" "PATH='$REPO/tests/fakes':\$PATH UBUS_RPCD_DIR='$LAB/owrt.$1/rpcd' UBUS_PROCD_DIR='$LAB/owrt.$1/procd'
		export PATH UBUS_RPCD_DIR UBUS_PROCD_DIR
		$2"
}

# report SITE: the plugin's status report, run by BusyBox's shell as rpcd runs it.
report() { owrt_sh "$1" "echo '{}' | busybox sh '$LAB/owrt.$1/rpcd/va-duvov' call status"; }

# report_is SITE EXPR: the report is one JSON object with exactly the documented
# members, and the Python expression over it (r) holds.
report_is() {
	report "$1" | python3 -c '
import json, sys
r = json.load(sys.stdin)
keys = {"running", "now", "status_file", "health_file", "log", "status", "health"}
for k in ("status", "health"):
    if r.get(k) is None:
        keys.add(k + "_error")
if set(r) != keys:
    sys.exit("members %s, want %s" % (sorted(r), sorted(keys)))
if not eval(sys.argv[1]):
    sys.exit("report: %s" % json.dumps(r, ensure_ascii=False))' "$2" || lab_fail "$1's status report: $2"
}

scenario_owrt_status() {
	watch_config "$EX/hub.json" "$LAB/etc/hub.watch.json"
	watch_config "$EX/branch-1.json" "$LAB/etc/b1.watch.json"
	keepalive_all "$LAB/etc/hub.watch.json" 1
	keepalive_all "$LAB/etc/b1.watch.json" 1
	start_agent hub "$LAB/etc/hub.watch.json"
	start_agent b1 "$LAB/etc/b1.watch.json"
	owrt_install hub "$LAB/etc/hub.watch.json"
	lab_wait "the hub to see branch-1 up" health_is hub 'peer("branch-1")["state"] == "up"'
	for sh in "busybox sh" dash; do
		owrt_sh hub "shellcheck -s sh '$LAB/owrt.hub/rpcd/va-duvov' && echo '{}' | $sh '$LAB/owrt.hub/rpcd/va-duvov' call status" |
			python3 -c 'import json, sys; json.load(sys.stdin)' || lab_fail "the plugin under $sh gives no JSON"
	done

	# Through ubus, as an operator asks; the health member is the agent's own file.
	owrt_sh hub "ubus call va-duvov status" >"$LAB/report.json" || lab_fail "ubus call va-duvov status failed"
	python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
json.dump(r["health"], sys.stdout)' "$LAB/report.json" | python3 "$REPO/tests/lab/health_check.py" "$REPO/docs/health.md" ||
		lab_fail "the report's health does not match docs/health.md"
	report_is hub 'r["running"] is True and r["status"]["role"] == "hub" and r["health_file"] == "/var/run/va-duvov/health.json" and [(p["name"], p["state"]) for p in r["health"]["peers"]] == [("branch-1", "up"), ("branch-2", "never")]'
	lab_log "ok: ubus call va-duvov status on the hub:"
	sed 's/^/    /' "$LAB/report.json" | head -n 40 >&2

	owrt_sh hub "busybox sh '$REPO/tests/fakes/rc.common' '$LAB/owrt.hub/init' status" >"$LAB/init-status" ||
		lab_fail "/etc/init.d/va-duvov status failed"
	grep -q '^va-duvov: running$' "$LAB/init-status" || lab_fail "init status does not say the agent runs"
	grep -Eq '^  branch-1 +up +[0-9]+s ago +198\.51\.100\.11:51820 ' "$LAB/init-status" ||
		lab_fail "init status has no line for branch-1 up with its endpoint"
	grep -q '^log: logread -e va-duvov$' "$LAB/init-status" || lab_fail "init status does not say where the log is"
	lab_log "ok: /etc/init.d/va-duvov status on the hub:"
	sed 's/^/    /' "$LAB/init-status" >&2

	# The agent stopped: its last files are still shown, as the last word.
	stop_agent hub
	report_is hub 'r["running"] is False and r["health"]["role"] == "hub"'
	owrt_sh hub "busybox sh '$REPO/tests/fakes/rc.common' '$LAB/owrt.hub/init' status" | grep -q '^va-duvov: not running$' ||
		lab_fail "init status does not say the agent is stopped"

	# Files missing, corrupt, a FIFO, oversized: still one JSON object, with the reason.
	hf=/var/run/va-duvov/health.json
	site_sh hub "rm -f /tmp/va-duvov.status $hf"
	report_is hub 'r["status"] is None and r["status_error"] == "missing" and r["health_error"] == "missing"'
	site_sh hub "printf '{\"role\": \"hub\", ' >/tmp/va-duvov.status && mkfifo $hf"
	report_is hub 'r["status_error"] == "not a JSON object" and r["health_error"] == "not a regular file"'
	site_sh hub "rm -f $hf && printf '\"}{\"' >/tmp/va-duvov.status &&
		head -c 5000000 /dev/zero >$hf"
	report_is hub 'r["status_error"] == "not a JSON object" and r["health_error"] == "too large"'
	site_sh hub "rm -f $hf && ln -s /tmp/va-duvov.status $hf"
	report_is hub 'r["health_error"] == "not a regular file"'
	owrt_sh hub "busybox sh '$REPO/tests/fakes/rc.common' '$LAB/owrt.hub/init' status" >"$LAB/init-status" ||
		lab_fail "init status fails on broken files"
	grep -q '^health: none' "$LAB/init-status" || lab_fail "init status does not say the health file is unusable"
	# With health_file in the local file, that path.
	watch_config "$EX/hub.json" "$LAB/etc/hub.health.json" health_file='"/tmp/va-duvov.health.json"'
	owrt_install hub "$LAB/etc/hub.health.json"
	report_is hub 'r["health_file"] == "/tmp/va-duvov.health.json" and r["health_error"] == "missing"'
	lab_log "ok: the report is valid JSON with the agent stopped and its files missing, corrupt or hostile"
}

# health_changes SITE SECS OUT: counts, for SECS seconds, how often the site's
# health file is replaced (each cycle renames a new file over it); writes the
# count and the wall-clock time of the first replacement in ms (0 without one)
# to OUT. Returns once watching, with the watcher's pid in HC_PID.
health_changes() {
	rm -f "$3" "$3.ready"
	site_sh "$1" "python3 -c '
import os, sys, time
path, secs, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
def ino():
    try:
        return os.stat(path).st_ino
    except OSError:
        return None
last, n, first, end = ino(), 0, 0, time.monotonic() + secs
open(out + \".ready\", \"w\").close()
while time.monotonic() < end:
    cur = ino()
    if cur is not None and cur != last:
        n += 1
        first = first or int(time.time() * 1000)
    last = cur
    time.sleep(0.005)
open(out, \"w\").write(\"%d %d\\n\" % (n, first))
' /var/run/va-duvov/health.json $2 $3" &
	HC_PID=$!
	lab_wait "the health file watcher" test -e "$3.ready"
}

# hotplug SITE ACTION INTERFACE: one interface event through the hotplug script.
hotplug() {
	owrt_sh "$1" "ACTION=$2 INTERFACE=$3 busybox sh '$REPO/openwrt/files/va-duvov.hotplug'"
}

# An uplink event makes the agent look at once: a cycle within a second, and a
# named endpoint that moved while the uplink was away followed at once, long
# before the regular cycle (an hour here, so that every cycle seen is one asked
# for) or stale_sec; a burst of ten events
# costs one or two cycles (each process the stand-ins start adds its own delay,
# so the events are spread out a little), the tunnel's own events none.
scenario_hotplug() {
	printf '198.51.100.10 hub.lab\n' >"$LAB/etc/hosts.b1"
	site_sh b1 "mount --bind '$LAB/etc/hosts.b1' /etc/hosts" || lab_fail "cannot give branch-1 its own hosts file"
	python3 - "$EX/branch-1.json" "$LAB/etc/b1.name.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
for p in c["peers"]:
    if p["name"] == "hub":
        p["endpoint"] = "hub.lab:51820"
        p["keepalive"] = 1
json.dump(c, open(sys.argv[2], "w"))
PY
	watch_config "$EX/hub.json" "$LAB/etc/hub.watch.json" watch_sec=3600
	watch_config "$LAB/etc/b1.name.json" "$LAB/etc/b1.watch.json" watch_sec=3600 stale_sec=3600
	start_services
	start_agent hub "$LAB/etc/hub.watch.json"
	start_agent b1 "$LAB/etc/b1.watch.json"
	owrt_install b1 "$LAB/etc/b1.watch.json"
	lab_wait "branch-1's first health file" health_is b1 '"peers" in h'

	# The tunnel's own events are the agent's doing, other actions are not
	# about links: no cycle.
	health_changes b1 6 "$LAB/own-events"
	hotplug b1 ifup wg0
	hotplug b1 ifupdate wg0
	hotplug b1 ifup-failed wan
	wait "$HC_PID"
	read -r n _ <"$LAB/own-events"
	[ "$n" = 0 ] || lab_fail "the tunnel's own events caused $n cycles"

	# The hub moves while branch-1's uplink is away; the uplink comes back.
	site_sh hub "sysctl -qw net.ipv4.conf.wan.promote_secondaries=1 &&
		ip addr add 198.51.100.20/24 dev wan && ip addr del 198.51.100.10/24 dev wan &&
		ip route replace default via 198.51.100.254"
	printf '198.51.100.20 hub.lab\n' >"$LAB/etc/hosts.b1"
	health_changes b1 8 "$LAB/one-event"
	t0=$(now_ms)
	hotplug b1 ifup wan
	# The cycle's health file counts the change; the endpoint it lists is the
	# one the cycle found, so the tunnel itself is asked.
	lab_wait "branch-1 to follow hub.lab after the event" \
		site_sh b1 "wg show wg0 endpoints | grep -q '[[:space:]]198\.51\.100\.20:51820\$'"
	lab_log "measured: uplink ifup to a re-resolved endpoint on the tunnel in $(since "$t0") s"
	lab_wait "the health file to count the re-resolution" health_is b1 'h["reresolves"] == 1'
	wait "$HC_PID"
	read -r n first <"$LAB/one-event"
	[ "$n" = 1 ] || lab_fail "one ifup caused $n cycles, want 1"
	lab_log "measured: uplink ifup to the cycle's new health file in $(awk -v a="$t0" -v b="$first" 'BEGIN { printf "%.2f", (b - a) / 1000 }') s"
	grep -q '198\.51\.100\.10.*198\.51\.100\.20' "$LAB/log/b1.log" || lab_fail "branch-1 logged no change of the hub's address"
	expect_reach b1 10.66.0.25 8080 hub-host

	# A burst of ten events: one or two cycles.
	health_changes b1 8 "$LAB/burst"
	owrt_sh b1 "for i in 1 2 3 4 5 6 7 8 9 10; do
			ACTION=ifupdate INTERFACE=wan busybox sh '$REPO/openwrt/files/va-duvov.hotplug' &
		done
		wait"
	wait "$HC_PID"
	read -r n _ <"$LAB/burst"
	if [ "$n" -lt 1 ] || [ "$n" -gt 2 ]; then
		lab_fail "a burst of ten events caused $n cycles, want 1 or 2"
	fi
	lab_log "ok: a burst of ten events caused $n cycle(s); the tunnel's own events none"
}

# reload SITE: "/etc/init.d/va-duvov reload" inside the site, through the
# stand-ins of rc.common and procd's service object.
reload() {
	owrt_sh "$1" "busybox sh '$REPO/tests/fakes/rc.common' '$LAB/owrt.$1/init' reload"
}

# logged SITE TEXT N: the site's log holds TEXT N times.
logged() { [ "$(grep -cF "$2" "$LAB/log/$1.log")" -ge "$3" ]; }

# relay_inode SITE: the inode of the broadcast relay's socket on the site.
relay_inode() {
	site_sh "$1" "ss -uaen 'sport = :37020' 2>/dev/null" | grep -o 'ino:[0-9]*' | sort | xargs
}

# hub_handshake: branch-1's last handshake with the hub and the bytes received from it.
hub_handshake() {
	site_sh b1 "wg show wg0 dump" | awk -v k="$(wg pubkey <"$LAB/hub.key")" '$1 == k { print $5, $6 }'
}

has_relay() { [ -n "$(relay_inode "$1")" ]; }
hub_handshaken() { [ -n "$(hub_handshake | awk '$1 > 0')" ]; }

# edit_b1 PYTHON: runs PYTHON over branch-1's local file (c) and writes it back.
edit_b1() {
	python3 - "$LAB/etc/b1.json" "$1" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
exec(sys.argv[2])
json.dump(c, open(sys.argv[1] + ".new", "w"), ensure_ascii=False)
PY
	mv "$LAB/etc/b1.json.new" "$LAB/etc/b1.json"
}

# pinging SECONDS OUT: a 50 ms ping from branch-1's LAN to the hub's, in the
# background (PING_PID), its summary in OUT. A count, not a deadline, ends it,
# so the last echo's answer is waited for (a second at most) rather than
# counted lost when it is still on its way.
pinging() {
	host_run b1 ping -n -i 0.05 -c $(($1 * 20)) -W 1 10.66.0.25 >"$2" 2>&1 &
	PING_PID=$!
}

# lost OUT: how many of the pings in OUT got no answer.
lost() {
	awk '/packets transmitted/ { print $1 - $4 }' "$1"
}

# A reload keeps what did not change: with the file unchanged no packet of a
# 50 ms ping is lost and the device, the relay's socket and the handshake stay;
# a changed peer is applied; a file that does not validate leaves the tunnel
# running and says why.
scenario_reload() {
	python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["private_key"])' "$EX/hub.json" >"$LAB/hub.key"
	start_services
	start_agent hub "$EX/hub.json"
	start_agent b1 "$EX/branch-1.json"
	owrt_install b1 "$LAB/etc/b1.json"
	expect_reach b1 10.66.0.25 8080 hub-host
	lab_wait "branch-1's relay" has_relay b1
	index=$(ifindex b1)
	inode=$(relay_inode b1)
	lab_wait "a handshake with the hub" hub_handshaken
	read -r hs rx <<EOF_HS
$(hub_handshake)
EOF_HS

	# The same file: nothing is touched.
	pinging 6 "$LAB/ping.same"
	sleep 2
	reload b1 || lab_fail "reload failed"
	lab_wait "branch-1 to log the unchanged reload" logged b1 "重新加载：配置没有变化，不做任何改动" 1
	wait "$PING_PID" || :
	n=$(lost "$LAB/ping.same")
	lab_log "measured: $n of $(awk '/packets transmitted/ { print $1 }' "$LAB/ping.same") pings (50 ms) lost across an unchanged reload"
	[ "$n" = 0 ] || lab_fail "an unchanged reload lost $n pings: $(tail -n 2 "$LAB/ping.same")"
	[ "$(ifindex b1)" = "$index" ] || lab_fail "an unchanged reload re-created wg0"
	[ "$(relay_inode b1)" = "$inode" ] || lab_fail "an unchanged reload restarted the relay ($inode → $(relay_inode b1))"
	read -r hs2 rx2 <<EOF_HS
$(hub_handshake)
EOF_HS
	if [ "$hs2" != "$hs" ] || [ "$rx2" -lt "$rx" ]; then
		lab_fail "an unchanged reload reset the handshake with the hub ($hs/$rx → $hs2/$rx2)"
	fi
	grep -q "重新加载：配置有变化" "$LAB/log/b1.log" && lab_fail "an unchanged reload applied"
	lab_log "ok: unchanged reload: wg0 ifindex $index, relay socket $inode, handshake $hs kept"

	# A changed peer: applied.
	edit_b1 'next(p for p in c["peers"] if p["name"] == "hub")["keepalive"] = 7'
	pinging 6 "$LAB/ping.changed"
	sleep 2
	reload b1 || lab_fail "reload failed"
	lab_wait "the hub's keepalive on branch-1's tunnel" \
		site_sh b1 "wg show wg0 persistent-keepalive | grep -q '[[:space:]]7\$'"
	wait "$PING_PID" || :
	logged b1 "重新加载：配置有变化，重新应用" 1 || lab_fail "branch-1 did not log the applied reload"
	lab_log "measured: $(lost "$LAB/ping.changed") pings (50 ms) lost across a reload that changed a peer's keepalive"
	expect_reach b1 10.66.0.25 8080 hub-host
	lab_log "ok: a changed peer applied (keepalive 7 in wg show; wg0 ifindex $index → $(ifindex b1), relay socket $inode → $(relay_inode b1))"

	# A file that does not validate: everything keeps running, the log says why.
	edit_b1 'del next(p for p in c["peers"] if p["name"] == "hub")["public_key"]'
	index=$(ifindex b1)
	pinging 4 "$LAB/ping.invalid"
	sleep 1
	reload b1 || lab_fail "reload failed"
	lab_wait "branch-1 to log the refused file" logged b1 "重新加载失败，继续按原配置运行：" 1
	wait "$PING_PID" || :
	n=$(lost "$LAB/ping.invalid")
	[ "$n" = 0 ] || lab_fail "a refused file lost $n pings"
	[ "$(ifindex b1)" = "$index" ] || lab_fail "a refused file re-created wg0"
	kill -0 "$(cat "$LAB/agent.b1")" || lab_fail "the agent ended on a refused file"
	site_sh b1 "wg show wg0 persistent-keepalive | grep -q '[[:space:]]7\$'" || lab_fail "a refused file changed the tunnel"
	lab_log "ok: refused file logged: $(grep -F "重新加载失败" "$LAB/log/b1.log" | tail -n 1)"
}

. "$REPO/tests/lab/failover.sh"

scenario_idempotent() { idempotent_with ""; }
scenario_idempotent_iptables() { idempotent_with iptables; }

[ $# -gt 0 ] || set -- all
[ "$1" != all ] || set -- mesh broadcast relay idempotent idempotent-iptables cloud restart rollback revoke \
	reresolve fw3-restart fw4-loss device-loss carrier owrt-status hotplug reload failover flap onepath uplink

trap 'lab_down' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for scenario in "$@"; do
	fn=scenario_$(echo "$scenario" | tr - _)
	command -v "$fn" >/dev/null 2>&1 || {
		echo "lab: unknown scenario $scenario" >&2
		exit 2
	}
	case $scenario in
	cloud | restart | rollback | revoke)
		if [ ! -f "$REPO/tests/fakes/cloud_service.py" ]; then
			[ $# -gt 1 ] || skip "no stand-in cloud service"
			lab_log "scenario $scenario skipped: no stand-in cloud service"
			continue
		fi
		;;
	esac
	case $scenario in
	failover | flap | onepath | uplink) lab_layout two-hubs ;;
	*) lab_layout plain ;;
	esac
	started=$(date +%s)
	lab_up
	"$fn"
	lab_down
	lab_log "scenario $scenario passed in $(($(date +%s) - started)) s"
done
