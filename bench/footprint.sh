#!/bin/sh
# bench/footprint.sh [agent [TARGET...]]: what the agent costs a router,
# measured side by side in one run:
#   - the size of the stripped binary, and for each TARGET named (aarch64,
#     armhf, mipsel, s390x) that of the size-tuned cross build that OpenWrt's
#     package makes (scripts/cross TARGET small);
#   - the CPU time of a whole `-check` process on a 100-peer hub beside that
#     of `nft -c -f` of the hub's own table and of /bin/true (the floor of
#     any process on this machine), each the mean of many runs;
#   - resident memory (VmRSS, its peak VmHWM, and how much of it is the
#     process's own memory, RssAnon, and how much mapped files, RssFile: the
#     program and its libraries, shared with every process that maps them)
#     of the agent in local mode with the five default broadcast ports
#     serving, idle and under load, and of a 50-peer hub with its watch on,
#     in network and mount namespaces of its own (needs root).
set -eu
cd "$(dirname "$0")/.."
agent=$(realpath "${1:-build/va-duvov}")
[ $# -gt 0 ] && shift
runs=${VA_RUNS:-100}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/va-footprint-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

strip -o "$work/stripped" "$agent"
echo "binary: $(wc -c <"$agent") bytes, stripped $(wc -c <"$work/stripped") bytes"
echo "shared libraries loaded at start: $(ldd "$agent" | grep -c '=>')"
for target in "$@"; do
	scripts/cross "$target" small >"$work/cross.log" 2>&1 || {
		tail -n 20 "$work/cross.log"
		exit 1
	}
	echo "size-tuned $target build: $(sed -n "s/^cross $target: .*stripped //p" "$work/cross.log")"
done

python3 - "$work/hub100.json" "$work/hub50.json" <<'PY'
import base64, json, sys
def hub(n, **extra):
    peers = [{"name": f"site-{i}", "public_key": base64.b64encode(bytes([i + 1]) * 32).decode(),
              "endpoint": f"203.0.113.{i + 1}:51820", "virtual_net": f"10.66.{i + 2}.0/24",
              "lan_net": f"192.168.{i}.0/24", "keepalive": 25} for i in range(n)]
    return {"role": "hub", "if_name": "wg0", "lan_if": "br-lan", "listen_port": 51820,
            "address": "10.66.1.1/24", "private_key": "AMqOmek+KIR3ZBu6VdPr5gqSM2tdE/hxZqD50yYomms=",
            "local_lan_net": "192.168.200.0/24", "firewall_backend": "nft",
            "broadcast": {"enable": True}, "peers": peers, **extra}
json.dump(hub(100), open(sys.argv[1], "w"))
json.dump(hub(50, watch_sec=5), open(sys.argv[2], "w"))
PY
"$agent" -c "$work/hub100.json" -backend openwrt -check >"$work/hub100.sh"
sed -n '/^cat > \/tmp\/qv_sdwan.nft <</,/^NFT$/p' "$work/hub100.sh" | sed '1d;$d' >"$work/hub100.nft"

# Mean CPU (user + system) of one whole process, children included.
python3 - "$runs" "$agent" "$work" <<'PY'
import resource, subprocess, sys
runs, agent, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def cpu(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(runs):
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / runs * 1000
floor = cpu(["/bin/true"])
nft = cpu(["nft", "-c", "-f", f"{work}/hub100.nft"])
check = cpu([agent, "-c", f"{work}/hub100.json", "-backend", "openwrt", "-check"])
print(f"-check, 100-peer hub: {check:.2f} ms CPU; nft -c -f of its table: {nft:.2f} ms; "
      f"/bin/true: {floor:.2f} ms ({runs} runs each)")
print(f"-check / nft -c: {check / nft:.2f}; above the process floor: "
      f"{(check - floor) / (nft - floor):.2f}")
PY

if [ "$(id -u)" != 0 ]; then
	echo "local-mode memory: skipped, needs root for its namespaces"
	exit 0
fi
cat >"$work/inside.sh" <<'SH'
set -eu
ip link set lo up
mount -t tmpfs tmpfs /tmp
ip link add br-lan type veth peer name lan-host
ip addr add 192.168.1.1/24 dev br-lan
ip link set lan-host up
ip link set br-lan up
mkdir -p "$W/bin" "$W/config"
ln -s "$SRC/tests/fakes/uci" "$W/bin/uci"
for tool in ifup ifdown logger; do
	printf '#!/bin/sh\nexit 0\n' >"$W/bin/$tool"
	chmod 755 "$W/bin/$tool"
done
printf "config interface 'lan'\n\toption ipaddr '192.168.1.1'\n\toption netmask '255.255.255.0'\n" \
	>"$W/config/network"
: >"$W/config/firewall"
export PATH="$W/bin:$PATH" UCI_CONFIG_DIR="$W/config"
"$AGENT" -c "$SRC/examples/hub.json" -backend openwrt -status "$W/status" 2>"$W/log" &
pid=$!
mem() { awk '/^(VmRSS|VmHWM|RssAnon|RssFile):/ {printf " %s %s KiB", $1, $2}' "/proc/$pid/status"; }
# parts: the resident set by owner. The agent's own is its private memory and
# its program's pages; the C library's (libc, libm, the loader) is what a
# router's musl replaces with one smaller libc.so; the rest is libsodium's and,
# in cloud mode, libcurl's and its TLS library's.
parts() {
	awk -v prog="$(readlink -f "$AGENT")" '
		/^[0-9a-f]+-[0-9a-f]+ / { f = $6; next }
		/^Rss:/ {
			if (f == prog) own += $2
			else if (f ~ /\/(libc|libm|ld-linux[^\/]*|ld-musl[^\/]*)\.so/) libc += $2
			else if (f ~ /^\// && f !~ /^\/(dev|memfd)/) other += $2
			else own += $2
		}
		END { printf "  of which the agent'"'"'s own %d KiB, the C library'"'"'s %d KiB, other libraries'"'"' %d KiB\n", own, libc, other }
	' "/proc/$pid/smaps"
}
sleep 3
echo "local mode, 5 broadcast ports, idle:$(mem), threads $(ls /proc/$pid/task | wc -l)"
parts
python3 "$SRC/bench/broadcast_load.py" --ports 37020,37810,3702,5353,8000 --rate 2000 \
	--seconds 5 --lan-src 192.168.1.1 >/dev/null 2>&1 || true
echo "local mode, after 5 s of 2,000 datagrams/s:$(mem)"
kill -TERM "$pid"
wait "$pid" || true

# A 50-peer hub whose watch reads an empty peer list every 5 s.
printf '#!/bin/sh\nexit 0\n' >"$W/bin/wg"
chmod 755 "$W/bin/wg"
"$AGENT" -c "$W/hub50.json" -backend openwrt -status "$W/status" 2>"$W/log" &
pid=$!
sleep 12
echo "local mode, 50-peer hub, watch on, after 12 s:$(mem), threads $(ls /proc/$pid/task | wc -l)"
parts
kill -TERM "$pid"
wait "$pid" || true
SH
AGENT=$agent W=$work SRC=$PWD timeout -s KILL 120 \
	unshare --net --mount --propagation private sh "$work/inside.sh"
