#!/usr/bin/python3
"""The LuCI status page in a real headless browser.

The view from the package is served, beside a stand-in of the LuCI calls it
uses (luci/luci.js), from 127.0.0.1 only; its ubus call is answered with the
report the package's own rpcd plugin gives for sample files. The endpoint
grants only what the package's menu entry and ACL grant the LuCI user. Checks:
every peer in the table with its state, colour and handshake age; a hostile
peer name stays text; an agent that is down shows as down.

Usage: luci_view_test.py [--screenshots DIR]   (luci-status.png, luci-down.png)
Exit status 77 when no Chromium is installed.
"""

import html.parser
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP = os.path.join(REPO, "openwrt", "luci-app-va-duvov")
FAKES = os.path.join(REPO, "tests", "fakes")
HERE = os.path.dirname(os.path.abspath(__file__))
COLOURS = {"up": "#2e7d32", "stale": "#ef6c00", "never": "#757575", "blackhole": "#c62828", "absent": "#c62828"}
HOSTILE = "<img src=x onerror=alert(1)>"


def fail(msg):
    sys.stderr.write("FAIL: %s\n" % msg)
    sys.exit(1)


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def plugin_report(tmp, peers, running):
    """The plugin's report for sample files: with peers and the agent running,
    or with no files and the agent stopped."""
    d = tempfile.mkdtemp(dir=tmp)
    status, health = os.path.join(d, "status"), os.path.join(d, "health.json")
    if peers:
        subprocess.run([sys.executable, os.path.join(HERE, "sample.py"), "status", status], check=True)
        subprocess.run([sys.executable, os.path.join(HERE, "sample.py"), "health", health, str(peers)], check=True)
        with open(health) as f:
            h = json.load(f)
        h["peers"][1]["name"] = HOSTILE
        # A transit branch on its standby hub: the third peer holds the overlay.
        first, third = h["peers"][0]["name"], h["peers"][2]["name"]
        h["failover"] = [{"group": first, "preferred": first, "active": third, "hubs": [first, third],
                          "switches": 1, "last_switch": h["ts"], "last_reason": first + " 连续 3 次探测无应答"}]
        with open(health, "w") as f:
            json.dump(h, f)
    with open(os.path.join(REPO, "openwrt", "files", "va-duvov.rpcd")) as f:
        src = f.read()
    src = src.replace("CONF=/etc/va-duvov.json", "CONF=%s/conf.json" % d)
    src = src.replace("STATUS_FILE=/tmp/va-duvov.status", "STATUS_FILE=" + status)
    src = src.replace("DEFAULT_HEALTH_FILE=/var/run/va-duvov/health.json", "DEFAULT_HEALTH_FILE=" + health)
    plugin = os.path.join(d, "plugin")
    with open(plugin, "w") as f:
        f.write(src)
    env = dict(os.environ, PATH=FAKES + ":" + os.environ["PATH"])
    if running:
        os.makedirs(os.path.join(d, "procd"))
        with open(os.path.join(d, "procd", "va-duvov.pid"), "w") as f:
            f.write("%d\n" % os.getpid())
        env["UBUS_PROCD_DIR"] = os.path.join(d, "procd")
    out = subprocess.run(["busybox", "sh", plugin, "call", "status"], input=b"{}", env=env,
                         capture_output=True, check=True).stdout
    return json.loads(out)


def granted():
    """The ubus methods the LuCI user may call on the status page: the ACL
    groups its menu entry depends on, as the package's ACL files define them."""
    with open(os.path.join(APP, "root/usr/share/luci/menu.d/luci-app-va-duvov.json")) as f:
        menu = json.load(f)
    entry = menu["admin/status/va-duvov"]
    if entry["action"] != {"type": "view", "path": "va-duvov/status"}:
        fail("the menu entry does not open the view va-duvov/status: %r" % entry["action"])
    acl = {}
    d = os.path.join(APP, "root/usr/share/rpcd/acl.d")
    for name in os.listdir(d):
        with open(os.path.join(d, name)) as f:
            acl.update(json.load(f))
    calls = set()
    for group in entry["depends"]["acl"]:
        if "write" in acl[group]:
            fail("ACL group %s grants writes to a read-only page" % group)
        for obj, methods in acl[group]["read"].get("ubus", {}).items():
            calls.update((obj, m) for m in methods)
    return calls


class Handler(http.server.BaseHTTPRequestHandler):
    report = {}
    calls = set()

    def log_message(self, *args):
        pass

    def send(self, code, ctype, body):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        files = {
            "/": (os.path.join(HERE, "luci", "index.html"), "text/html; charset=utf-8"),
            "/luci.js": (os.path.join(HERE, "luci", "luci.js"), "application/javascript"),
            "/luci-static/resources/view/va-duvov/status.js":
                (os.path.join(APP, "htdocs/luci-static/resources/view/va-duvov/status.js"), "application/javascript"),
        }
        if path not in files:
            self.send(404, "text/plain", b"not found")
            return
        with open(files[path][0], "rb") as f:
            self.send(200, files[path][1], f.read())

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        req = json.loads(self.rfile.read(min(n, 65536)))
        _sid, obj, method, _args = req["params"]
        if (obj, method) in self.calls:
            result = [0, self.report]
        else:
            result = [6]  # permission denied
        self.send(200, "application/json", json.dumps({"jsonrpc": "2.0", "id": req["id"], "result": result}).encode())


class Page(html.parser.HTMLParser):
    """The rendered page: the peer table's cells with their attributes, the
    agent's state, every element name, and all text."""

    def __init__(self):
        super().__init__()
        self.rows, self.tags, self.text, self.agent = [], [], [], None
        self.cell = None
        self.in_agent = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        cls = a.get("class", "")
        if tag == "tr" and "va-peer" in cls.split():
            self.rows.append({})
        elif tag == "td" and self.rows and cls.startswith("td va-"):
            self.cell = cls.split()[1][3:]
            self.rows[-1][self.cell] = ""
        elif tag == "span" and "data-state" in a and self.rows:
            self.rows[-1]["data-state"] = a["data-state"]
            self.rows[-1]["style"] = a.get("style", "")
        elif tag == "span" and "va-agent" in cls.split():
            self.agent = a.get("data-running")
            self.in_agent = True

    def handle_endtag(self, tag):
        if tag == "td":
            self.cell = None
        if tag == "span":
            self.in_agent = False

    def handle_data(self, data):
        self.text.append(data)
        if self.cell and self.rows:
            self.rows[-1][self.cell] += data


def render(browser, url, shot, tmp):
    common = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + tempfile.mkdtemp(dir=tmp), "--virtual-time-budget=4000"]
    out = subprocess.run(common + ["--dump-dom", url], capture_output=True, timeout=120, check=False)
    if out.returncode != 0:
        fail("chromium exited %d: %s" % (out.returncode, out.stderr.decode(errors="replace")[-2000:]))
    if shot:
        subprocess.run(common + ["--window-size=1100,760", "--screenshot=" + shot, url], capture_output=True,
                       timeout=120, check=True)
    page = Page()
    page.feed(out.stdout.decode())
    return out.stdout.decode(), page


def main(argv):
    shots = argv[argv.index("--screenshots") + 1] if "--screenshots" in argv else None
    browser = chromium()
    if not browser:
        print("luci view test: skipped: chromium is not installed")
        return 77
    if not shutil.which("busybox"):
        print("luci view test: skipped: busybox is not installed")
        return 77
    tmp = tempfile.mkdtemp()
    try:
        Handler.calls = granted()
        if ("va-duvov", "status") not in Handler.calls:
            fail("the LuCI user may not call va-duvov status")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/?view=/luci-static/resources/view/va-duvov/status.js" % server.server_port

        report = plugin_report(tmp, 6, True)
        Handler.report = report
        dom, page = render(browser, url, shots and os.path.join(shots, "luci-status.png"), tmp)
        if 'data-rendered="true"' not in dom:
            fail("the view did not render:\n" + dom[-3000:])
        if page.agent != "true":
            fail("the agent is running but the page says %r" % page.agent)
        peers = report["health"]["peers"]
        if len(page.rows) != len(peers):
            fail("%d peer rows for %d peers" % (len(page.rows), len(peers)))
        for want, got in zip(peers, page.rows):
            if got.get("name") != want["name"] or got.get("data-state") != want["state"]:
                fail("row %r for peer %r" % (got, want))
            if COLOURS[want["state"]] not in got.get("style", ""):
                fail("peer %s (%s) has style %r" % (want["name"], want["state"], got.get("style")))
            s = want["handshake_age_s"]
            age = "never" if s < 0 else "%d s ago" % s if s < 120 else "%d min ago" % (s // 60)
            if got.get("age") != age:
                fail("peer %s: handshake %r, want %r" % (want["name"], got.get("age"), age))
            if got.get("endpoint") != (want["endpoint"] or "-"):
                fail("peer %s: endpoint %r" % (want["name"], got.get("endpoint")))
        hubs = ["standby", "", "active"] + [""] * (len(peers) - 3)
        if [row.get("hub") for row in page.rows] != hubs:
            fail("hub column %r, want %r" % ([row.get("hub") for row in page.rows], hubs))
        if "Active hub" not in "".join(page.text) or "连续 3 次探测无应答" not in "".join(page.text):
            fail("the site table lacks the failover group")
        if "img" in page.tags or re.search(r"<html[^>]*data-alert", dom):
            fail("a peer name was rendered as HTML")
        if "hub" not in "".join(page.text) or "wg0" not in "".join(page.text):
            fail("the site's role and interface are missing")

        Handler.report = plugin_report(tmp, 0, False)
        dom, page = render(browser, url, shots and os.path.join(shots, "luci-down.png"), tmp)
        if page.agent != "false":
            fail("the agent is down but the page says %r" % page.agent)
        text = "".join(page.text)
        for want in ("not running", "missing", "No peer health"):
            if want not in text:
                fail("the page of a stopped agent lacks %r:\n%s" % (want, text))
        if page.rows:
            fail("peer rows without a health file")
        print("luci view test passed")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
