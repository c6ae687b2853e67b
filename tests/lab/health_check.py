#!/usr/bin/python3
"""Checks a health file (standard input) against docs/health.md (argument).

The document lists the fields in tables whose rows read | `name` | type | … |,
under the headings "## Health file fields" (the top-level object) and
"## Peer fields" (each object of "peers"), and the peer states under
"## States" as | `state` | … |. The file must have exactly the documented
fields, each of its documented type, and every peer a documented state.
Exit status 0 when it matches; otherwise the differences on standard error.
"""

import json
import re
import sys

TYPES = {
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "text": lambda v: isinstance(v, str),
    "list of texts": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
    "list of objects": lambda v: isinstance(v, list) and all(isinstance(x, dict) for x in v),
}

ROW = re.compile(r"^\|\s*`([a-z_0-9]+)`\s*\|\s*([^|]*?)\s*\|")


def documented(path):
    tables = {"top": {}, "peer": {}, "states": {}}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                title = line[3:].strip()
                current = {"Health file fields": "top", "Peer fields": "peer", "States": "states"}.get(title)
                continue
            m = ROW.match(line)
            if m and current:
                tables[current][m.group(1)] = m.group(2)
    return tables


def check(obj, fields, where, problems):
    for name in sorted(set(fields) - set(obj)):
        problems.append("%s: documented field %s is missing" % (where, name))
    for name in sorted(set(obj) - set(fields)):
        problems.append("%s: field %s is not documented" % (where, name))
    for name, typ in fields.items():
        if name not in obj:
            continue
        ok = TYPES.get(typ)
        if ok is None:
            problems.append("%s: field %s has the unknown type %r in the document" % (where, name, typ))
        elif not ok(obj[name]):
            problems.append("%s: field %s is %r, not of type %s" % (where, name, obj[name], typ))


def main():
    doc = documented(sys.argv[1])
    for t in ("top", "peer", "states"):
        if not doc[t]:
            sys.stderr.write("health_check: the document has no %s table\n" % t)
            return 1
    try:
        h = json.load(sys.stdin)
    except ValueError as e:
        sys.stderr.write("health_check: not JSON: %s\n" % e)
        return 1
    problems = []
    check(h, doc["top"], "health file", problems)
    for i, p in enumerate(h.get("peers") or []):
        check(p, doc["peer"], "peers[%d]" % i, problems)
        if p.get("state") not in doc["states"]:
            problems.append("peers[%d]: state %r is not documented" % (i, p.get("state")))
    for p in problems:
        sys.stderr.write("health_check: %s\n" % p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
