#!/bin/sh
echo 'va-duvov：普通 Linux 后端只支持 role=relay，branch/hub 请用 OpenWrt 固件' >&2
exit 2
