#!/bin/sh
# 由 va-duvov 生成：拆除本中转站隧道（普通 Linux 后端）
# 每一步都允许失败 —— 重复执行必须无害

wg-quick down wg0 2>/dev/null || true

# 删掉 apply 插在 FORWARD 里的放行规则，有几条删几条
i=0; while [ $i -lt 16 ] && iptables -D FORWARD -i wg0 -o wg0 -j ACCEPT 2>/dev/null; do i=$((i+1)); done

# 中转规则表；wg-quick 配置和 sysctl 文件保留，重新启用时 apply 会覆盖
nft delete table ip qv_sdwan_relay 2>/dev/null || true
