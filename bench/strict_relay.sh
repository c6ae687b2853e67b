#!/bin/sh
# bench/strict_relay.sh [build dir]: a strict relay's forwarding table at
# N = 50, 100, 200, 400 and 1,000 peers (two forwards per peer, half of them
# port-limited), per-pair beside compact, in one run. For each:
#   - generation in process and the table's size (BM_StrictRelayTable of
#     va_duvov_bench, which also writes the tables out);
#   - the whole `-check` process (linux backend) of the same relay: wall and
#     CPU time, mean of VA_RUNS runs (validation refuses a per-pair strict
#     relay above 200 peers, so those have no -check);
#   - `nft -c -f` of the table in a fresh network namespace: wall time and
#     nft's peak resident memory (/usr/bin/time), mean time of VA_NFT_RUNS;
#   - -check's CPU as a share of nft's.
# The per-pair table grows with N²: above VA_PERPAIR_MAX peers (400 unless
# set) it is generated and sized but not given to nft, which would need
# several GB. Last, the largest relays validation lets through, in both
# forms: most peers and forwards, and port lists of every other port (no
# run of consecutive ports to merge) up to the limits on ports per forward
# and on port elements in all, either as many as a forward may list on few
# pairs ("dense") or a few on every forward ("spread"); their tables come
# from -check. Needs root for the namespaces.
set -eu
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
agent=$build/va-duvov
runs=${VA_RUNS:-5}
nft_runs=${VA_NFT_RUNS:-5}
perpair_max=${VA_PERPAIR_MAX:-400}
# VA_BENCH_FILTER widens the in-process part, e.g. to the relays' fan-out and
# paced runs ('BM_StrictRelayTable|SiteRelay|Forwarder3'), so that one run
# gives every figure beside the bare loops'.
filter=${VA_BENCH_FILTER:-BM_StrictRelayTable}
if [ "$(id -u)" != 0 ]; then
	echo "strict relay bench: needs root for its network namespaces" >&2
	exit 77
fi
work=$(mktemp -d "${TMPDIR:-/var/tmp}/va-strict-XXXXXX")
ns="va_strict_bench_$$"
trap 'ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
ip netns add "$ns"

VA_BENCH_TABLE_DIR=$work "$build/va_duvov_bench" --benchmark_filter="$filter" \
	--benchmark_min_time=0.5

python3 - "$agent" "$work" "$ns" "$runs" "$nft_runs" "$perpair_max" <<'PY'
import base64, json, os, re, resource, subprocess, sys, time
agent, work, ns = sys.argv[1], sys.argv[2], sys.argv[3]
runs, nft_runs, perpair_max = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

def config(n, compact):
    vnet = lambda i: f"10.66.{i // 4}.{i % 4 * 64}/26"
    peers = [{"name": f"site-{i}", "public_key": base64.b64encode(i.to_bytes(2, "big") * 16).decode(),
              "endpoint": f"198.51.100.{i % 250 + 1}:51820", "lan_net": "", "virtual_net": vnet(i)}
             for i in range(n)]
    forwards = []
    for i in range(n):
        for k, step in enumerate((1, 7)):
            f = {"from": f"site-{i}", "to": vnet((i + step) % n) if k else f"site-{(i + step) % n}"}
            if (i + k) % 2:
                f["ports"] = [443, 80, 8443]
            forwards.append(f)
    relay = {"strict": True, "forwards": forwards}
    if compact:
        relay["compact"] = True
    return {"role": "relay", "if_name": "wg0", "listen_port": 51820, "address": "10.66.255.1/24",
            "private_key": "AMqOmek+KIR3ZBu6VdPr5gqSM2tdE/hxZqD50yYomms=", "mtu": 1420,
            "broadcast": {"enable": False}, "peers": peers, "relay": relay}

def check(path):
    """Mean wall and CPU ms of one -check, and its output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    for _ in range(runs):
        out = subprocess.run([agent, "-c", path, "-backend", "linux", "-check"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True).stdout
    wall = (time.perf_counter() - t0) / runs * 1000
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / runs * 1000
    return wall, cpu, out

def nft_check(path):
    """Mean wall ms, mean CPU ms and peak RSS (MB) of nft -c -f in the namespace."""
    # Times from getrusage (time's own are in 10 ms steps); ip netns exec
    # execs nft, so /usr/bin/time's peak RSS is nft's.
    walls, cpus, peak = [], [], 0
    for _ in range(nft_runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "ip", "netns", "exec", ns, "nft", "-c", "-f", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        walls.append((time.perf_counter() - t0) * 1000)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if r.returncode != 0:
            raise SystemExit(f"nft -c -f {path} failed: {r.stderr[-500:]}")
        cpus.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1000)
        peak = max(peak, int(r.stderr.strip().splitlines()[-1]) / 1024)
    return sum(walls) / len(walls), sum(cpus) / len(cpus), peak

print(f"{'N':>5} {'form':>8} {'table B':>10} {'-check ms':>10} {'-check CPU':>10} "
      f"{'nft -c ms':>10} {'nft CPU':>9} {'nft MB':>8} {'check/nft':>9}")
results = {}
for n in (50, 100, 200, 400, 1000):
    for compact in (False, True):
        form = "compact" if compact else "per-pair"
        path = f"{work}/relay{n}{form}.json"
        with open(path, "w") as f:
            json.dump(config(n, compact), f)
        table = f"{work}/relay{n}{form}.nft"
        wall = cpu = None
        try:
            wall, cpu, out = check(path)
            m = re.search(rb"<<'NFT'\n(.*?\nNFT\n)", out, re.S)
            if m.group(1)[:-len(b"NFT\n")] != open(table, "rb").read():
                raise SystemExit(f"-check wrote another table than the generator bench for N={n} {form}")
        except subprocess.CalledProcessError:
            pass
        size = os.path.getsize(table)
        shown = (lambda v: f"{v:.1f}" if v is not None else "refused")
        if not compact and n > perpair_max:
            print(f"{n:>5} {form:>8} {size:>10} {shown(wall):>10} {shown(cpu):>10} {'skipped':>10}")
            continue
        nwall, ncpu, peak = nft_check(table)
        results[(n, form)] = nwall
        share = f"{100 * cpu / ncpu:.2f}%" if cpu is not None else "-"
        print(f"{n:>5} {form:>8} {size:>10} {shown(wall):>10} {shown(cpu):>10} {nwall:>10.1f} {ncpu:>9.1f} "
              f"{peak:>8.1f} {share:>9}", flush=True)

# The limits of validation (src/site/validate.cpp).
max_peers = {"per-pair": 200, "compact": 4096}
max_forwards = {"per-pair": 4000, "compact": 8192}
forward_ports, port_elements = 1024, 16384

def limits_config(form, layout):
    n, nf = max_peers[form], max_forwards[form]
    c = config(n, form == "compact")
    # config()'s nets end at 1,024 peers; these reach 4,096.
    for i, peer in enumerate(c["peers"]):
        peer["virtual_net"] = f"10.{64 + i // 1024}.{i % 1024 // 4}.{i % 4 * 64}/26"
    # Distinct ordered pairs, each a forward of its own.
    c["relay"]["forwards"] = [{"from": f"site-{k % n}", "to": f"site-{(k % n + 1 + k // n) % n}"} for k in range(nf)]
    if layout == "dense":
        counts = [forward_ports] * (port_elements // forward_ports)
    else:
        counts = [port_elements // nf + (1 if k < port_elements % nf else 0) for k in range(nf)]
    for f, count in zip(c["relay"]["forwards"], counts):
        f["ports"] = list(range(1, 2 * count, 2))
    return c

print(f"\nat the limits: {'form':>8} {'layout':>7} {'table B':>10} {'elements':>9} {'nft -c ms':>10} {'nft CPU':>9} "
      f"{'nft MB':>8}")
for form in ("per-pair", "compact"):
    for layout in ("dense", "spread"):
        path = f"{work}/limits-{form}-{layout}.json"
        with open(path, "w") as f:
            json.dump(limits_config(form, layout), f)
        out = subprocess.run([agent, "-c", path, "-backend", "linux", "-check"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=False)
        if out.returncode != 0:
            raise SystemExit(f"-check refused the relay at the limits ({form}, {layout}): {out.stderr[-500:]}")
        table = f"{work}/limits-{form}-{layout}.nft"
        text = re.search(rb"<<'NFT'\n(.*?\n)NFT\n", out.stdout, re.S).group(1)
        with open(table, "wb") as f:
            f.write(text)
        elements = sum(len(f.get("ports", [])) for f in limits_config(form, layout)["relay"]["forwards"])
        nwall, ncpu, peak = nft_check(table)
        print(f"{'':>13} {form:>8} {layout:>7} {len(text):>10} {elements:>9} {nwall:>10.1f} {ncpu:>9.1f} {peak:>8.1f}",
              flush=True)

for n in (50, 100, 200, 400, 1000):
    if (n, "per-pair") in results and (n, "compact") in results:
        print(f"N={n}: nft -c of the compact table {results[(n, 'per-pair')] / results[(n, 'compact')]:.1f}x "
              f"faster than of the per-pair one")
PY
