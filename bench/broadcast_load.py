#!/usr/bin/env python3
"""Load generator for the broadcast relays: sends UDP datagrams to the given
ports at a steady rate, from LAN sources with changing source ports and, with
--peer, also from a peer's tunnel address, until --seconds have passed or
SIGTERM arrives. Prints the number of datagrams sent."""

import argparse
import signal
import socket
import time


def main():
    ap = argparse.ArgumentParser(description="broadcast relay load generator")
    ap.add_argument("--to", default="255.255.255.255", help="destination address")
    ap.add_argument("--ports", required=True, help="comma-separated UDP ports")
    ap.add_argument("--rate", type=float, default=200.0, help="datagrams per second in all")
    ap.add_argument("--seconds", type=float, default=86400.0)
    ap.add_argument("--lan-src", default="", help="source address of the LAN datagrams")
    ap.add_argument("--peer", default="", help="a peer tunnel address to send from as well")
    ap.add_argument("--size", type=int, default=200)
    args = ap.parse_args()

    ports = [int(p) for p in args.ports.split(",") if p]
    payload = b"x" * args.size
    # A handful of LAN sources, each with its own port, renewed now and then
    # so the relay's tables keep seeing new sources.
    def lan_socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((args.lan_src, 0))
        return s

    lan = [lan_socket() for _ in range(8)]
    peer = None
    if args.peer:
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        peer.bind((args.peer, 0))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    interval = 1.0 / args.rate
    end = time.monotonic() + args.seconds
    sent = 0
    nxt = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= end or stop:
            break
        if now < nxt:
            time.sleep(min(nxt - now, end - now))
            continue
        nxt += interval
        port = ports[sent % len(ports)]
        if peer is not None and sent % 4 == 3:
            src = peer
        else:
            i = sent % len(lan)
            if sent % 997 == 0:
                lan[i].close()
                lan[i] = lan_socket()
            src = lan[i]
        try:
            src.sendto(payload, (args.to, port))
            sent += 1
        except OSError:
            pass
    print(sent, flush=True)


if __name__ == "__main__":
    main()
