#!/bin/sh
# tests/musl_check.sh CORE_LIBRARY [ALLOWED]: every C function (and C data
# symbol) that the core library's objects take from outside exists in musl's
# libc, in libsodium or in the C++ runtime (libstdc++, libgcc, libatomic), so
# the agent links on OpenWrt. ALLOWED (tests/musl_allowed.txt) lists, with the
# reason, the few references that Debian's glibc-configured C++ headers put
# there and that OpenWrt's musl-configured ones do not, and the glibc-only
# calls the agent compiles only where __GLIBC__ is defined.
set -eu
lib=$1
allowed=${2:-$(dirname "$0")/musl_allowed.txt}
musl=/usr/lib/x86_64-linux-musl/libc.a
if [ ! -f "$musl" ]; then
	echo "musl: skipped, $musl missing (Debian's musl-dev)"
	exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
gcclib=$(dirname "$(g++ -print-libgcc-file-name)")
defined() { nm -g --defined-only "$@" 2>/dev/null | awk 'NF == 3 {print $3}'; }

# C symbols only: the C++ ones are the core's own or the C++ runtime's.
nm -u "$lib" | awk '$1 == "U" || $1 == "w" {print $2}' | grep -v '^_Z' | sort -u >"$work/imported"
defined "$lib" | sort -u >"$work/own"
defined "$musl" | sort -u >"$work/musl"
{
	nm -D --defined-only "$(pkg-config --variable=libdir libsodium)/libsodium.so" | awk '{print $3}'
	defined "$gcclib/libstdc++.a" "$gcclib/libgcc.a" "$gcclib/libgcc_eh.a" "$gcclib/libatomic.a" \
		"$gcclib/crtbeginS.o"
	# Made by the linker itself.
	echo _GLOBAL_OFFSET_TABLE_
} | sort -u >"$work/runtime"
comm -23 "$work/imported" "$work/own" >"$work/outside"
comm -23 "$work/outside" "$work/musl" | comm -23 - "$work/runtime" >"$work/missing"
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/[[:space:]].*//' "$allowed" | sort -u >"$work/allowed"

echo "musl: $(wc -l <"$work/outside") C symbols imported by $(basename "$lib"):" \
	"$(comm -12 "$work/outside" "$work/musl" | wc -l) from musl's libc," \
	"$(comm -23 "$work/outside" "$work/musl" | comm -12 - "$work/runtime" | wc -l) from libsodium, the C++ runtime or the linker"
while read -r sym; do
	if grep -qxF "$sym" "$work/allowed"; then
		echo "musl: glibc only, listed: $sym ($(grep -m1 "^$sym[[:space:]]" "$allowed" | sed 's/^[^[:space:]]*[[:space:]]*//'))"
	else
		echo "musl: NOT IN MUSL: $sym"
		: >"$work/failed"
	fi
done <"$work/missing"
[ ! -e "$work/failed" ]
