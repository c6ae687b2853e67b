#!/usr/bin/python3
"""Small network probes for the lab, run inside the LAN host namespaces.

  probe.py tcp-serve PORT TEXT       answer every TCP connection with TEXT (runs until killed)
  probe.py tcp-get HOST PORT SECS    connect, print what the server says; exit 1 on failure
  probe.py udp-count PORT SECS [READY STOP]
                                     count UDP datagrams on PORT for SECS, print
                                     "count payload@source..."; creates the file READY once
                                     bound and ends early once the file STOP exists
  probe.py udp-bcast PORT PAYLOAD    send one datagram to 255.255.255.255:PORT
  probe.py udp-send HOST PORT PAYLOAD
  probe.py sort-wg                   `wg showconf` on stdin with its peer sections sorted
                                     (wireguard-go lists them in no fixed order)
"""
import os
import socket
import sys
import time


def main(a):
    cmd = a[1]
    if cmd == "tcp-serve":
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", int(a[2])))
        s.listen(16)
        while True:
            c, _ = s.accept()
            c.sendall(a[3].encode() + b"\n")
            c.close()
    if cmd == "tcp-get":
        try:
            c = socket.create_connection((a[2], int(a[3])), timeout=float(a[4]))
            c.settimeout(float(a[4]))
            sys.stdout.write(c.recv(256).decode())
            return 0
        except OSError as e:
            sys.stderr.write("tcp-get %s:%s: %s\n" % (a[2], a[3], e))
            return 1
    if cmd == "udp-count":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", int(a[2])))
        ready, stop = (a[4], a[5]) if len(a) > 5 else (None, None)
        if ready:
            open(ready, "w").close()
        end = time.monotonic() + float(a[3])
        got = []
        while True:
            left = end - time.monotonic()
            if left <= 0 or (stop and os.path.exists(stop)):
                break
            s.settimeout(min(left, 0.2))
            try:
                data, src = s.recvfrom(4096)
            except socket.timeout:
                continue
            got.append("%s@%s" % (data.decode(errors="replace"), src[0]))
        print(len(got), " ".join(got))
        return 0
    if cmd == "sort-wg":
        parts = sys.stdin.read().strip().split("\n\n")
        print("\n\n".join(parts[:1] + sorted(parts[1:])))
        return 0
    if cmd in ("udp-bcast", "udp-send"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        host = "255.255.255.255" if cmd == "udp-bcast" else a[2]
        port, payload = (a[2], a[3]) if cmd == "udp-bcast" else (a[3], a[4])
        s.sendto(payload.encode(), (host, int(port)))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
