#!/bin/sh
# bench/openwrt_status.sh [peers]: the wall time of `ubus call va-duvov status`
# on a health file of 100 peers (or the given number), the mean of many runs,
# beside its parts: the plugin alone under BusyBox's shell, one jsonfilter
# run, one `ubus call service list`. Here ubus and jsonfilter are the Python
# stand-ins under tests/fakes, which cost far more than the C programs on a
# router: the parts say how much of the total is the plugin's own shell work,
# and a last run with both replaced by C stubs that print a fixed answer shows
# that work alone (a process start each, like the real programs').
set -eu
cd "$(dirname "$0")/.."
peers=${1:-100}
runs=${VA_RUNS:-20}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/va-status-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

python3 tests/openwrt/sample.py status "$work/status"
python3 tests/openwrt/sample.py health "$work/health.json" "$peers"
mkdir "$work/rpcd"
sed -e "s|^CONF=.*|CONF=$work/conf.json|" -e "s|^STATUS_FILE=.*|STATUS_FILE=$work/status|" \
	-e "s|^DEFAULT_HEALTH_FILE=.*|DEFAULT_HEALTH_FILE=$work/health.json|" openwrt/files/va-duvov.rpcd >"$work/rpcd/va-duvov"
chmod 755 "$work/rpcd/va-duvov"
PATH=$PWD/tests/fakes:$PATH
UBUS_RPCD_DIR=$work/rpcd
export PATH UBUS_RPCD_DIR

# mean_ms COMMAND...: the mean wall time and CPU time (user and system, the
# command and its children) of COMMAND over $runs runs, in ms. On a busy
# machine the CPU time is the better guide to a router's cost.
mean_ms() {
	python3 - "$runs" "$@" <<'PY'
import resource, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
t, c = time.monotonic(), cpu()
for _ in range(runs):
    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
print("wall %.1f ms, CPU %.1f ms" % ((time.monotonic() - t) * 1000 / runs, (cpu() - c) * 1000 / runs))
PY
}

echo "health file: $peers peers, $(wc -c <"$work/health.json") bytes"
echo "ubus call va-duvov status: $(mean_ms ubus call va-duvov status)"
echo "  the plugin alone (busybox sh): $(mean_ms busybox sh "$work/rpcd/va-duvov" call status)"
echo "  one jsonfilter stand-in run: $(mean_ms jsonfilter -i "$work/health.json" -e '@') (the plugin runs 2, one more when a local file exists)"
echo "  one ubus call service list: $(mean_ms ubus call service list '{"name":"va-duvov"}')"
echo "  /bin/true, the floor of a process here: $(mean_ms /bin/true)"

# The stubs are small C programs, one process start each, as the real ones
# are; they do none of the real ones' work (parsing, the round trip to ubusd).
mkdir "$work/stub"
cat >"$work/stub/jsonfilter.c" <<'EOF'
#include <stdio.h>
/* -i FILE -t @ -e @: the type, then the file as it is. */
int main(int argc, char **argv) {
	char buf[65536];
	size_t n;
	FILE *f = argc > 2 ? fopen(argv[2], "rb") : NULL;
	if (!f) return 1;
	fputs("object\n", stdout);
	while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
	return 0;
}
EOF
cat >"$work/stub/ubus.c" <<'EOF'
#include <stdio.h>
int main(void) {
	puts("{ \"va-duvov\": { \"instances\": { \"instance1\": { \"running\": true } } } }");
	return 0;
}
EOF
cc -O2 -o "$work/stub/jsonfilter" "$work/stub/jsonfilter.c"
cc -O2 -o "$work/stub/ubus" "$work/stub/ubus.c"
echo "  the plugin with both replaced by stubs: $(PATH=$work/stub:$PATH mean_ms busybox sh "$work/rpcd/va-duvov" call status)"
