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
  probe.py tcp-echo-serve PORT        echo every line back on each TCP connection (runs until killed)
  probe.py tcp-echo-client HOST PORT READY STOP
                                     one connection: a line every 0.1 s, each awaited (30 s at
                                     most); creates READY once the first echo is back, ends once
                                     STOP exists; prints "ok LINES MAX_WAIT_MS", exit 1 on failure
  probe.py ping-gap FILE T0_MS [T1_MS]
                                     over `ping -D` output: the longest silence (ms) that ends
                                     with a reply after T0 (and not after T1), and the replies
                                     after T0; "none LAST_MS" when nothing answered after T0
  probe.py sort-wg                   `wg showconf` on stdin with its peer sections sorted
                                     (wireguard-go lists them in no fixed order)
"""
import os
import re
import socket
import sys
import threading
import time


def echo_lines(c):
    with c:
        f = c.makefile("rwb", buffering=0)
        for line in f:
            f.write(line)


def ping_gap(path, t0, t1):
    times = []
    for line in open(path):
        m = re.match(r"\[(\d+\.\d+)\].* bytes from ", line)
        if m:
            times.append(float(m.group(1)) * 1000)
    after = [t for t in times if t0 < t <= t1]
    if not after:
        before = [t for t in times if t <= t0]
        print("none %d" % (before[-1] if before else 0))
        return 1
    if times[0] > t0:
        times.insert(0, t0)  # no reply before T0: the silence counts from T0
    gap = 0
    for prev, cur in zip(times, times[1:]):
        if t0 < cur <= t1:
            gap = max(gap, cur - prev)
    print("%d %d" % (gap, len(after)))
    return 0


def listener(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(16)
    return s


def main(a):
    cmd = a[1]
    if cmd == "tcp-serve":
        s = listener(int(a[2]))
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
    if cmd == "tcp-echo-serve":
        s = listener(int(a[2]))
        while True:
            c, _ = s.accept()
            threading.Thread(target=echo_lines, args=(c,), daemon=True).start()
    if cmd == "tcp-echo-client":
        ready, stop = a[4], a[5]
        n, worst = 0, 0.0
        try:
            c = socket.create_connection((a[2], int(a[3])), timeout=5)
            c.settimeout(30)
            f = c.makefile("rwb", buffering=0)
            while not os.path.exists(stop):
                t = time.monotonic()
                f.write(b"%d\n" % n)
                if f.readline() != b"%d\n" % n:
                    raise OSError("line %d came back wrong or not at all" % n)
                worst = max(worst, time.monotonic() - t)
                n += 1
                if n == 1:
                    open(ready, "w").close()
                time.sleep(0.1)
        except OSError as e:
            print("fail after %d lines: %s" % (n, e))
            return 1
        print("ok %d %d" % (n, worst * 1000))
        return 0
    if cmd == "ping-gap":
        return ping_gap(a[2], float(a[3]), float(a[4]) if len(a) > 4 else float("inf"))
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
