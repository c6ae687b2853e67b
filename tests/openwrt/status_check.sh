#!/bin/sh
# The package's OpenWrt scripts without the lab: shellcheck as BusyBox ash
# scripts, then run with BusyBox's shell against sample and broken files, with
# the stand-ins of ubus, jsonfilter and rc.common:
# - the rpcd plugin gives one JSON object with the agent's files passed on, or
#   null and a reason, whatever lies at their paths;
# - the init script's status sums it up, and no control character of a file
#   reaches the terminal;
# - the hotplug script signals the agent for other interfaces' link events
#   only;
# - the init script's reload hands procd the instance again and signals a
#   running agent with SIGHUP, once, and a stopped one not at all.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v busybox >/dev/null 2>&1 || {
	echo "openwrt status checks: skipped: busybox is not installed"
	exit 77
}
tmp=$(mktemp -d)
agent=""
cleanup() {
	[ -z "$agent" ] || kill "$agent" 2>/dev/null || :
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
	echo "FAIL: $*" >&2
	exit 1
}
files=$top/openwrt/files
for f in "$files/va-duvov.rpcd" "$files/va-duvov.init" "$files/va-duvov.hotplug" "$top/tests/fakes/rc.common"; do
	shellcheck -s sh "$f" || fail "shellcheck on $f"
done

PATH=$top/tests/fakes:$PATH
UBUS_PROCD_DIR=$tmp/procd
export PATH UBUS_PROCD_DIR
mkdir "$tmp/procd"
sed -e "s|^CONF=.*|CONF=$tmp/conf.json|" -e "s|^STATUS_FILE=.*|STATUS_FILE=$tmp/status|" \
	-e "s|^DEFAULT_HEALTH_FILE=.*|DEFAULT_HEALTH_FILE=$tmp/health.json|" "$files/va-duvov.rpcd" >"$tmp/plugin"
sed -e "s|^RPCD_PLUGIN=.*|RPCD_PLUGIN=$tmp/plugin|" -e "s|^CONF=.*|CONF=$tmp/conf.json|" "$files/va-duvov.init" >"$tmp/init"
chmod 755 "$tmp/plugin"
sample() { python3 "$top/tests/openwrt/sample.py" "$@"; }

[ "$(busybox sh "$tmp/plugin" list)" = '{"status":{}}' ] || fail "the plugin does not list its one method"

# check EXPR: the report is one JSON object and the Python expression over it (r) holds.
check() {
	echo '{}' | busybox sh "$tmp/plugin" call status >"$tmp/report" || fail "the plugin failed"
	python3 -c '
import json, sys
def refuse(name):
    raise ValueError(name)
r = json.load(open(sys.argv[1]), parse_constant=refuse)
sys.exit(0 if isinstance(r, dict) and eval(sys.argv[2]) else 1)' "$tmp/report" "$1" ||
		fail "report $(cat "$tmp/report") does not hold: $1"
}

# Each case: how to lay out the status and health files, and what the report says.
sample status "$tmp/good-status"
sample health "$tmp/good-health" 3
while IFS='|' read -r setup want; do
	rm -rf "$tmp/status" "$tmp/health.json" "$tmp/conf.json"
	(cd "$tmp" && eval "$setup") || fail "setup: $setup"
	check "$want"
done <<'EOF_CASES'
cp good-status status; cp good-health health.json|r["status"]["role"] == "hub" and len(r["health"]["peers"]) == 3 and "status_error" not in r and r["running"] is False
:|r["status"] is None and r["status_error"] == "missing" and r["health"] is None and r["health_error"] == "missing"
printf '{"role":' >status; printf '' >health.json|r["status_error"] == "not a JSON object" and r["health_error"] == "not a JSON object"
printf '"}{"' >status; printf '[1,2]' >health.json|r["status_error"] == "not a JSON object" and r["health_error"] == "not a JSON object"
printf '"{}"' >status; printf '"{\\"peers\\":[]}"' >health.json|r["status_error"] == "not a JSON object" and r["health_error"] == "not a JSON object"
printf '{"a":NaN}' >status; printf '{"a":1} {"b":2}' >health.json|r["status_error"] == "not a JSON object" and r["health_error"] == "not a JSON object"
mkfifo status; mkdir health.json|r["status_error"] == "not a regular file" and r["health_error"] == "not a regular file"
ln -s good-status status; ln -s /nonexistent health.json|r["status_error"] == "not a regular file" and r["health_error"] == "not a regular file"
cp good-status status; cp good-health health.json; chown 65534 status health.json|r["status_error"] == "not root's" and r["health_error"] == "not root's"
head -c 70000 /dev/zero >status; head -c 4194305 /dev/zero >health.json|r["status_error"] == "too large" and r["health_error"] == "too large"
printf '{"health_file":"%s/good-health"}' "$PWD" >conf.json|r["health_file"].endswith("/good-health") and len(r["health"]["peers"]) == 3
printf '{"health_file":"/tmp/x\\"y"}' >conf.json|r["health_file"].endswith("/health.json") and r["health_error"] == "missing"
printf '{"health_file":"../good-health"}' >conf.json|r["health_file"].endswith("/health.json")
printf '{"health_file":"/tmp/../etc/shadow"}' >conf.json|r["health_file"].endswith("/health.json")
printf '{"health_file":["x"]}' >conf.json|r["health_file"].endswith("/health.json")
EOF_CASES

# procd's view: the agent's process alive or gone.
sleep 60 &
agent=$!
echo "$agent" >"$tmp/procd/va-duvov.pid"
check 'r["running"] is True'
kill "$agent"
wait "$agent" 2>/dev/null || :
agent=""
check 'r["running"] is False'
rm "$tmp/procd/va-duvov.pid"

# The summary, with a hostile peer name: no control character reaches the terminal.
cp "$tmp/good-status" "$tmp/status"
cp "$tmp/good-health" "$tmp/health.json"
busybox sh "$top/tests/fakes/rc.common" "$tmp/init" status >"$tmp/summary" || fail "init status failed"
for want in '^va-duvov: not running$' '^site: role hub, interface wg0, agent 1\.1\.8, ' '^last apply: ok$' \
	'^peers: 3$' '^  branch-1 +up +1[0-9]s ago +198\.51\.100\.10:51820 +1\.5 KiB +3\.0 MiB$' \
	'^  branch-3 +never +never +- ' '^log: logread -e va-duvov$'; do
	grep -Eq "$want" "$tmp/summary" || fail "init status lacks $want:
$(cat "$tmp/summary")"
done
sample health "$tmp/health.json" 3 --failover
busybox sh "$top/tests/fakes/rc.common" "$tmp/init" status >"$tmp/summary" || fail "init status failed with failover"
grep -Eq '^failover: active hub branch-3 \(preferred branch-1\), 1 switches, last [0-9TZ:-]+: branch-1 连续 3 次探测无应答$' \
	"$tmp/summary" || fail "init status lacks the failover group:
$(cat "$tmp/summary")"
sample health "$tmp/health.json" 3 --hostile
busybox sh "$top/tests/fakes/rc.common" "$tmp/init" status >"$tmp/summary" || fail "init status failed on a hostile file"
if LC_ALL=C grep -q "$(printf '\033')" "$tmp/summary"; then fail "an escape sequence reached the terminal"; fi
grep -q 'peer list is unreadable' "$tmp/summary" || fail "a name with a newline broke the peer table"
rm -f "$tmp/status" "$tmp/health.json"
busybox sh "$top/tests/fakes/rc.common" "$tmp/init" status >"$tmp/summary" || fail "init status failed without files"
grep -q '^site: no status file' "$tmp/summary" || fail "init status does not say the status file is missing"
grep -q '^health: none' "$tmp/summary" || fail "init status does not say the health file is missing"

# Hotplug: a stand-in agent counts the SIGUSR1s procd passes on.
sample status "$tmp/status"
sed "s|^STATUS_FILE=.*|STATUS_FILE=$tmp/status|" "$files/va-duvov.hotplug" >"$tmp/hotplug"
# shellcheck disable=SC2016 # the stand-in agent's own script
busybox sh -c 'trap "echo usr1 >>\"$1\"" USR1; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done' agent "$tmp/signals" &
agent=$!
echo "$agent" >"$tmp/procd/va-duvov.pid"
sleep 0.3
while read -r action iface want; do
	: >"$tmp/signals"
	ACTION=$action INTERFACE=$iface busybox sh "$tmp/hotplug" || fail "hotplug $action $iface failed"
	sleep 0.3
	got=$(wc -l <"$tmp/signals")
	[ "$got" -eq "$want" ] || fail "hotplug $action $iface: $got signals, want $want"
done <<'EOF_EVENTS'
ifup wan 1
ifdown wwan 1
ifupdate lan 1
ifup wg0 0
ifupdate wg0 0
ifup-failed wan 0
free wan 0
EOF_EVENTS
# A status file another user left, naming the uplink as the tunnel, does not silence it.
chown 65534 "$tmp/status"
sed -i 's/"if_name": *"[^"]*"/"if_name":"wan"/' "$tmp/status"
: >"$tmp/signals"
ACTION=ifup INTERFACE=wan busybox sh "$tmp/hotplug" || fail "hotplug ifup wan failed"
sleep 0.3
[ "$(wc -l <"$tmp/signals")" -eq 1 ] || fail "a status file not root's silenced the uplink's events"
kill "$agent"
wait "$agent" 2>/dev/null || :
agent=""

# Reload: a stand-in agent counts the SIGHUPs procd passes on.
echo '{}' >"$tmp/conf.json"
# shellcheck disable=SC2016 # the stand-in agent's own script
busybox sh -c 'trap "echo hup >>\"$1\"" HUP; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done' agent "$tmp/signals" &
agent=$!
echo "$agent" >"$tmp/procd/va-duvov.pid"
sleep 0.3
: >"$tmp/signals"
RC_PROCD_LOG=$tmp/procd.log busybox sh "$top/tests/fakes/rc.common" "$tmp/init" reload || fail "init reload failed"
sleep 0.3
[ "$(cat "$tmp/signals")" = hup ] || fail "reload did not signal the running agent once: $(cat "$tmp/signals")"
grep -qx start "$tmp/procd.log" || fail "reload did not hand procd the instance"
grep -qx 'procd_set_param file /etc/qv-vigild/config.json' "$tmp/procd.log" ||
	fail "procd does not watch the credentials file alone: $(cat "$tmp/procd.log")"
kill "$agent"
wait "$agent" 2>/dev/null || :
agent=""
: >"$tmp/signals"
: >"$tmp/procd.log"
RC_PROCD_LOG=$tmp/procd.log busybox sh "$top/tests/fakes/rc.common" "$tmp/init" reload || fail "init reload failed"
grep -qx start "$tmp/procd.log" || fail "reload did not start a stopped agent"
[ ! -s "$tmp/signals" ] || fail "reload signalled an agent that was not running"
echo "openwrt status checks passed"
