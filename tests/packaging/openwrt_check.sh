#!/bin/sh
# Checks the OpenWrt package directory without the SDK: the init script is
# linted and run with procd's functions stubbed, and the Makefile's variables
# are read with the SDK's include files stubbed.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

init=$top/openwrt/files/va-duvov.init
shellcheck -s sh "$init" || fail "shellcheck on the init script"

# Runs start_service of a copy of the init script whose configuration path is $1.
run_start() {
	sed "s|^CONF=.*|CONF=$1|" "$init" > "$tmp/init"
	cat > "$tmp/harness" <<'EOS'
procd_open_instance() { echo "open"; }
procd_close_instance() { echo "close"; }
procd_set_param() { echo "param $*"; }
. "$1"
start_service
EOS
	sh "$tmp/harness" "$tmp/init"
}

[ -z "$(run_start "$tmp/missing.json")" ] || fail "the service starts without its configuration file"

echo '{}' > "$tmp/conf.json"
out=$(run_start "$tmp/conf.json")
want="open
param command /usr/sbin/va-duvov -c $tmp/conf.json
param respawn 3600 5 5
param file /etc/qv-vigild/config.json
param stdout 1
param stderr 1
param term_timeout 5
close"
[ "$out" = "$want" ] || fail "procd instance differs:
$out"
grep -q '^START=99$' "$init" || fail "the service does not start late at boot"
grep -q '^USE_PROCD=1$' "$init" || fail "the init script does not use procd"

# The Makefile's variables, with the SDK's include files and macros stubbed.
mkdir -p "$tmp/sdk"
: > "$tmp/sdk/rules.mk"
: > "$tmp/sdk/package.mk"
: > "$tmp/sdk/cmake.mk"
# shellcheck disable=SC2016 # make expressions, not shell ones
var() {
	make -s -C "$top/openwrt" -f Makefile TOPDIR="$tmp/sdk" INCLUDE_DIR="$tmp/sdk" \
		VAR="$1" --eval 'print-var: ; $(info $(value $(VAR)))' print-var
}
version=$(sed -n 's/^project(va_duvov VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
[ "$(var PKG_VERSION)" = "$version" ] || fail "PKG_VERSION $(var PKG_VERSION) is not $version"
[ "$(var PKG_NAME)" = "va-duvov" ] || fail "PKG_NAME"
deps=$(var Package/va-duvov | sed -n "s/^ *DEPENDS:=//p")
for d in +libcurl +libsodium +kmod-wireguard +wireguard-tools +nftables +iptables +ip-full; do
	case " $deps " in *" $d "*) ;; *) fail "DEPENDS lacks $d" ;; esac
done
# The C++ runtime is linked into the program.
case " $deps " in *" +libstdcpp "*) fail "DEPENDS names +libstdcpp" ;; esac
var Package/va-duvov/conffiles | grep -qx '/etc/va-duvov.json' || fail "conffiles lack /etc/va-duvov.json"
# shellcheck disable=SC2016
var Package/va-duvov/install | grep -q 'files/va-duvov.init $(1)/etc/init.d/va-duvov' ||
	fail "the init script is not installed as /etc/init.d/va-duvov"
# What ties the router's platform to the agent, and the LuCI page as a package of its own.
inst=$(var Package/va-duvov/install)
# shellcheck disable=SC2016 # make's $(1), not the shell's
for want in 'files/va-duvov.rpcd $(1)/usr/libexec/rpcd/va-duvov' \
	'files/va-duvov.acl.json $(1)/usr/share/rpcd/acl.d/va-duvov.json' \
	'files/va-duvov.hotplug $(1)/etc/hotplug.d/iface/95-va-duvov'; do
	case $inst in *"$want"*) ;; *) fail "the agent's package does not install $want" ;; esac
done
for d in +jsonfilter +rpcd; do
	case " $deps " in *" $d "*) ;; *) fail "DEPENDS lacks $d (the plugin and the scripts use it)" ;; esac
done
luci_deps=$(var Package/luci-app-va-duvov | sed -n "s/^ *DEPENDS:=//p")
[ "$luci_deps" = "+va-duvov +luci-base" ] || fail "luci-app-va-duvov DEPENDS is '$luci_deps'"
var Package/luci-app-va-duvov | grep -qx ' *PKGARCH:=all' || fail "the LuCI package is not architecture-independent"
linst=$(var Package/luci-app-va-duvov/install)
for f in htdocs/luci-static/resources/view/va-duvov/status.js root/usr/share/luci/menu.d/luci-app-va-duvov.json \
	root/usr/share/rpcd/acl.d/luci-app-va-duvov.json; do
	[ -f "$top/openwrt/luci-app-va-duvov/$f" ] || fail "openwrt/luci-app-va-duvov/$f is missing"
	dest=$(echo "$f" | sed -e 's|^htdocs/|/www/|' -e 's|^root/|/|')
	case $linst in *"./luci-app-va-duvov/$f \$(1)$dest"*) ;; *) fail "the LuCI package does not install $f as $dest" ;; esac
done
for f in "$top/openwrt/files/va-duvov.acl.json" "$top"/openwrt/luci-app-va-duvov/root/usr/share/*/*.d/*.json; do
	python3 -m json.tool "$f" >/dev/null || fail "$f is not JSON"
done
echo "openwrt package checks passed"
