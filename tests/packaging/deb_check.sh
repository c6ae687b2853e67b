#!/bin/sh
# Builds the Debian package from a finished build tree and checks its metadata,
# its contents and the systemd unit it installs.
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
	cat "$tmp/cpack.log" >&2
	fail "cpack"
}
deb=$(ls "$tmp"/out/va-duvov_*.deb)
version=$(sed -n 's/^project(va_duvov VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

[ "$(dpkg-deb -f "$deb" Package)" = "va-duvov" ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libcurl libsodium wireguard-tools nftables iptables; do
	case "$depends" in *"$d"*) ;; *) fail "Depends lacks $d: $depends" ;; esac
done

dpkg-deb -c "$deb" > "$tmp/contents"
for f in ./usr/sbin/va-duvov ./usr/lib/systemd/system/va-duvov.service \
	./usr/share/va-duvov/examples/hub.json ./usr/share/va-duvov/examples/relay.json; do
	grep -q " $f\$" "$tmp/contents" || fail "the package lacks $f"
done
grep -q ' ./usr/share/va-duvov/examples/lab' "$tmp/contents" && fail "the lab files are packaged"

dpkg-deb -x "$deb" "$tmp/root"
unit=$tmp/root/usr/lib/systemd/system/va-duvov.service
grep -qx 'ExecStart=/usr/sbin/va-duvov -c /etc/va-duvov.json' "$unit" || fail "ExecStart"
for line in Type=simple Restart=on-failure ConditionPathExists=/etc/va-duvov.json \
	KillSignal=SIGTERM TimeoutStopSec=5; do
	grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
"$tmp/root/usr/sbin/va-duvov" -h 2>/dev/null || fail "the packaged binary does not answer -h"

if command -v systemd-analyze >/dev/null 2>&1; then
	# verify checks that ExecStart exists: point it at the unpacked binary.
	sed "s|^ExecStart=/usr/sbin/va-duvov|ExecStart=$tmp/root/usr/sbin/va-duvov|" "$unit" \
		> "$tmp/va-duvov.service"
	systemd-analyze verify "$tmp/va-duvov.service" > "$tmp/verify.log" 2>&1 || {
		cat "$tmp/verify.log" >&2
		fail "systemd-analyze verify"
	}
	# Complaints about other units of this machine are not ours.
	if grep -i 'va-duvov' "$tmp/verify.log" >&2; then fail "systemd-analyze verify warns"; fi
else
	echo "systemd-analyze not installed: unit not verified"
fi
echo "deb package checks passed: $(basename "$deb")"
