#!/bin/sh
# Fails when a source folder includes a header from a folder above it: the
# subsystems depend one way, base <- json, addr <- site <- relayhost <- openwrt
# <- target <- watch <- failover <- agent. Also fails when a file's first namespace is not
# its folder's: src/site/ is namespace site (or site::detail); only json::Record
# tables may open namespace json elsewhere.
set -eu
cd "$(dirname "$0")/../src"
allowed() {
	case $1 in
	base) echo "base" ;;
	json | addr | keys) echo "base $1" ;;
	site) echo "base json addr site" ;;
	relayhost) echo "base json addr site relayhost" ;;
	openwrt) echo "base json addr site relayhost openwrt" ;;
	target) echo "base json addr site relayhost openwrt target" ;;
	cloud | broadcast) echo "base json addr site $1" ;;
	watch) echo "base json addr site keys relayhost openwrt target watch" ;;
	failover) echo "base json addr site keys relayhost openwrt target watch failover" ;;
	agent) echo "base json addr site keys relayhost openwrt target cloud broadcast watch failover agent" ;;
	*) echo "" ;;
	esac
}
bad=0
for dir in */; do
	dir=${dir%/}
	ok=$(allowed "$dir")
	if [ -z "$ok" ]; then
		echo "src/$dir: a folder the layering does not know; add it to tests/layering_check.sh"
		bad=1
		continue
	fi
	for f in "$dir"/*; do
		for used in $(sed -n 's/^#include "\([a-z]*\)\/.*/\1/p' "$f" | sort -u); do
			case " $ok " in
			*" $used "*) ;;
			*)
				echo "src/$f includes from src/$used/, which src/$dir/ may not use"
				bad=1
				;;
			esac
		done
	done
done
for f in */*; do
	dir=${f%%/*}
	ns=$(sed -n 's/^namespace \([a-z_:]*\) {.*/\1/p' "$f" | head -n 1)
	case $ns in
	"" | "$dir" | "$dir::detail" | json) ;;
	*)
		echo "src/$f opens namespace $ns; the code of src/$dir/ is in namespace $dir"
		bad=1
		;;
	esac
done
exit $bad
