#!/usr/bin/python3
"""Writes sample files in the agent's formats for the OpenWrt tests and the
measurement of the status call: a status file and a health file whose peers
cycle through every state.

Usage: sample.py status|health OUT [PEERS] [--hostile] [--failover]
--hostile gives the first peer a name with a newline, a terminal escape and
HTML, as a corrupted or hostile file might hold. --failover makes the site a
transit branch whose first and third peers are its hubs, on the third.
"""

import json
import sys
import time

STATES = ["up", "stale", "never", "blackhole", "absent"]


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def status():
    return {"address": "10.66.0.1/24", "bcast_drop": 0, "bcast_recv": 12, "bcast_sent": 24,
            "if_name": "wg0", "peers": 2, "role": "hub", "transit": False,
            "ts": rfc3339(time.time()), "version": "1.1.8"}


def peer(i, now, hostile):
    state = STATES[i % len(STATES)]
    age = {"up": 12 + i, "stale": 400 + i, "never": -1, "blackhole": 30, "absent": -1}[state]
    name = "branch-%d" % (i + 1)
    if hostile and i == 0:
        name = "evil\n\x1b[31m<img src=x onerror=alert(1)>"
    p = {"name": name, "public_key": "%043d=" % i, "state": state,
         "endpoint": "" if state in ("never", "absent") else "198.51.100.%d:51820" % (10 + i % 200),
         "configured_endpoint": "", "latest_handshake": "" if age < 0 else rfc3339(now - age),
         "handshake_age_s": age, "rx_bytes": 1536 * (i + 1), "tx_bytes": 3 * 1048576 * (i + 1),
         "allowed_ips": ["10.66.%d.0/24" % (i + 1)]}
    return p


def health(n, hostile, failover=False):
    now = int(time.time())
    doc = {"version": "1.1.8", "role": "hub", "if_name": "wg0", "config_version": 7,
            "applied_at": rfc3339(now - 3600), "apply_error": "", "repairs": 1, "reresolves": 2,
            "ts": rfc3339(now), "watch_sec": 30, "stale_sec": 180, "probation_version": 0,
            "probation_deadline": "", "last_rollback": "",
            "peers": [peer(i, now, hostile) for i in range(n)]}
    if failover:
        a, b = doc["peers"][0]["name"], doc["peers"][2]["name"]
        doc["failover"] = [{"group": a, "preferred": a, "active": b, "hubs": [a, b], "switches": 1,
                            "last_switch": rfc3339(now - 60), "last_reason": a + " 连续 3 次探测无应答"}]
    return doc


def main(argv):
    kind, out = argv[0], argv[1]
    n = int(argv[2]) if len(argv) > 2 and argv[2].isdigit() else 2
    doc = status() if kind == "status" else health(n, "--hostile" in argv, "--failover" in argv)
    with open(out, "w") as f:
        f.write(json.dumps(doc, ensure_ascii=False, separators=(",", ":")))


if __name__ == "__main__":
    main(sys.argv[1:])
