#!/bin/sh
# private_tmp.sh [--from DIR] KEEP...: gives the calling mount namespace, which
# must be a private one of its own (run as root), a /tmp of its own: a fresh
# tmpfs, or with --from a bind mount of DIR. Each KEEP directory that lies
# under the old /tmp (a checkout, a build directory, a test's scratch
# directory) stays visible at the same path, so that namespaced runs work the
# same from a checkout or build directory under /tmp as from anywhere else.
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
from=""
if [ "${1:-}" = --from ]; then
	from=$2
	shift 2
fi
# Once /tmp is covered, this shell's working directory still is the old /tmp:
# the keeps are bound from there, through /proc/self/cwd, without canonical
# path names that would lead into the new /tmp.
cd /tmp
if [ -n "$from" ]; then
	mount --bind "$from" /tmp
else
	mount -t tmpfs tmpfs /tmp
fi
for keep in "$@"; do
	case $keep in
	/tmp/*)
		mkdir -p "$keep"
		mount --no-canonicalize --rbind "/proc/self/cwd/${keep#/tmp/}" "$keep"
		;;
	esac
done
