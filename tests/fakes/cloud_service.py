#!/usr/bin/env python3
"""A stand-in for the cloud configuration service of va-duvov.

It answers GET /api/agent/gw/sdwan the way the agent expects, so that the
cloud mode can be tried on a bench and tested without the real service.

Sites: one file per device token in the sites directory, named <token>.json:

    {"site_id": 3, "site_name": "hq", "enabled": true, "reason": "",
     "config": { ...a site configuration, as in examples/hub.json... }}

Every key is optional. "configured" is true when "config" is present and not
null; "enabled" defaults to true. The version of a site starts at 1 and goes
up by one whenever the file's content changes, unless the file fixes it with
"ver" (so that it survives a restart of the service); "changed" is true when
the agent's "ver" differs from it. A token without a file is refused (code 401).

Modes, read from the file "mode" in the sites directory at every request
(one word, optionally followed by an argument), so they can be switched while
the service runs; no file, or an empty one, means "normal":

    normal            plans as above
    unbound           {"code":410,"msg":"该网关已被解绑"}
    unbound-data      {"code":1,"msg":"x","data":{"unbound":true}}
    pending           {"code":403,"msg":"尚未确认绑定"}
    refuse [MSG]      {"code":500,"msg":MSG}
    notjson           502 with an HTML page
    huge              200 with a body of 5 MiB that is not a complete JSON value
    slow [SECONDS]    sends the headers, then waits (default 60 s) before the body
    stall [SECONDS]   sends the headers and half of a valid body, then waits
                      (default 60 s) and closes the connection
    reset             reads the request and resets the connection (TCP RST)
    cut VER[,VER...]  resets the requests whose "ver" is one of these, and
                      answers the others normally: a site whose configuration
                      of that version has cut it off from the service
    flaky [N]         answers every Nth request (default 2) with nothing (the
                      connection closed without a byte), the others normally
    redirect PORT     302 to the same path on 127.0.0.1:PORT
    raw [STATUS]      the bytes of the file "raw.body" in the sites directory,
                      with STATUS (default 200)

Every request is appended to the log file (--log) as one JSON line:
{"method": ..., "path": ..., "query": <raw query>, "headers": [[name, value], ...]}.

Usage (the port is printed on standard output and written to --port-file):

    python3 tests/fakes/cloud_service.py --sites DIR [--port 0] [--bind 127.0.0.1]
        [--cert cert.pem --key key.pem] [--log requests.log] [--port-file F]

With --cert and --key it speaks HTTPS. Point the agent at it with "server"
(e.g. "http://127.0.0.1:8080") and "token" in a cloud-source local file.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import threading
import time
import urllib.parse

API_PATH = "/api/agent/gw/sdwan"


class Sites:
    """Versions of the sites' files: a counter per token that moves with the content."""

    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.seen = {}  # token -> (digest, version)

    def lookup(self, token):
        if not token or "/" in token or token.startswith("."):
            return None
        path = os.path.join(self.root, token + ".json")
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except OSError:
            return None
        digest = hashlib.sha256(raw).hexdigest()
        with self.lock:
            old = self.seen.get(token)
            if old is None:
                ver = 1
            elif old[0] != digest:
                ver = old[1] + 1
            else:
                ver = old[1]
            self.seen[token] = (digest, ver)
        return json.loads(raw.decode("utf-8")), ver


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "cloud-stand-in"
    sys_version = ""

    def log_message(self, fmt, *args):  # requests go to --log, not to stderr
        pass

    def record(self):
        path, _, query = self.path.partition("?")
        line = json.dumps(
            {
                "method": self.command,
                "path": path,
                "query": query,
                "headers": [[k, v] for k, v in self.headers.items()],
            },
            ensure_ascii=False,
        )
        if self.server.log_path:
            with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")
        return path, query

    def send(self, status, body, ctype="application/json; charset=utf-8"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def mode(self):
        try:
            with open(os.path.join(self.server.sites.root, "mode"), encoding="utf-8") as f:
                words = f.read().split(None, 1)
        except OSError:
            words = []
        if not words:
            return "normal", ""
        return words[0], (words[1].strip() if len(words) > 1 else "")

    def do_GET(self):
        path, query = self.record()
        mode, arg = self.mode()
        if mode == "notjson":
            return self.send(502, "<html><body><h1>502 Bad Gateway</h1></body></html>\n",
                             "text/html")
        if mode == "huge":
            body = b'{"code":0,"data":{"reason":"' + b"x" * (5 << 20) + b'"}}'
            return self.send(200, body)
        if mode == "slow":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(float(arg or 60))
            return None
        if mode == "stall":
            body = json.dumps({"code": 0, "msg": "ok", "data": {"ver": 1}}).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(float(arg or 60))
            self.close_connection = True
            return None
        if mode == "flaky":
            with self.server.flaky_lock:
                self.server.flaky_count += 1
                nothing = self.server.flaky_count % max(int(arg or 2), 1) == 0
            if nothing:
                self.close_connection = True
                return None
            mode = "normal"
        if mode == "cut":
            sent = urllib.parse.parse_qs(query, keep_blank_values=True).get("ver", [""])[0]
            if sent in arg.split(","):
                mode = "reset"
        if mode == "reset":
            # SO_LINGER with a zero timeout makes close() send RST, not FIN.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return None
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%s%s" % (arg, self.path))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if mode == "raw":
            with open(os.path.join(self.server.sites.root, "raw.body"), "rb") as f:
                return self.send(int(arg or 200), f.read())
        if path != API_PATH:
            return self.send(404, {"code": 404, "msg": "not found"})
        if mode == "unbound":
            return self.send(200, {"code": 410, "msg": "该网关已被解绑"})
        if mode == "unbound-data":
            return self.send(200, {"code": 1, "msg": "x", "data": {"unbound": True}})
        if mode == "pending":
            return self.send(200, {"code": 403, "msg": "尚未确认绑定"})
        if mode == "refuse":
            return self.send(200, {"code": 500, "msg": arg or "服务维护中"})
        return self.plan(urllib.parse.parse_qs(query, keep_blank_values=True))

    def plan(self, params):
        token = self.headers.get("X-Device-Token", "")
        found = self.server.sites.lookup(token)
        if found is None:
            return self.send(200, {"code": 401, "msg": "设备 token 无效"})
        site, ver = found
        if isinstance(site.get("ver"), int):
            ver = site["ver"]
        try:
            agent_ver = int(params.get("ver", ["0"])[0])
        except ValueError:
            agent_ver = 0
        config = site.get("config")
        data = {
            "ver": ver,
            "changed": agent_ver != ver,
            "configured": config is not None,
            "enabled": site.get("enabled", True),
            "reason": site.get("reason", "" if config is not None else "站点还没有配置"),
            "site_id": site.get("site_id", 0),
            "site_name": site.get("site_name", ""),
            "role": (config or {}).get("role", ""),
            "virtual_net": site.get("virtual_net", ""),
            "address": (config or {}).get("address", ""),
        }
        if config is not None:
            data["config"] = config
        return self.send(200, {"code": 0, "msg": "ok", "data": data})


def main():
    ap = argparse.ArgumentParser(description="stand-in cloud configuration service")
    ap.add_argument("--sites", required=True, help="directory of <token>.json site files")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--cert", help="PEM certificate: serve HTTPS")
    ap.add_argument("--key", help="PEM private key of --cert")
    ap.add_argument("--log", help="append each request as a JSON line to this file")
    ap.add_argument("--port-file", help="write the port here once listening")
    args = ap.parse_args()

    srv = http.server.ThreadingHTTPServer((args.bind, args.port), Handler)
    srv.daemon_threads = True
    srv.sites = Sites(args.sites)
    srv.log_path = args.log
    srv.log_lock = threading.Lock()
    srv.flaky_lock = threading.Lock()
    srv.flaky_count = 0
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    port = srv.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(str(port))
        os.rename(tmp, args.port_file)
    print(port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
