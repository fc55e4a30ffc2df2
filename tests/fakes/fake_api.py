#!/usr/bin/env python3
"""The fake hosted API for tests (python3 standard library only), built on httpfake.py.

Start:  fake_api.py --cert CERT --key KEY --token TOKEN [--prefix /api/v2] [--host 127.0.0.1]
Real HTTPS on port 0; the first output line is {"port": P}. Commands on standard input are those
of httpfake.py (script, records, conns, clear, quit), one JSON line each, answered with one line.

Routes under the prefix, with their default answers (200 and an empty body unless shown):
  POST /hosts/<id>/agents/<agent>/checkin         POST /hosts/<id>/agents/<agent>/features
  GET  /hosts/<id>/agents/<agent>/config  -> {}   PUT  /hosts/<id>/agents/<agent>/config/current
  POST /hosts/<id>/agents/<agent>/profiles/<type> POST /events           PUT /queries
Any other path answers 404. A request whose Authorization is not "Bearer TOKEN" answers 401
(the token is never printed). Scripted answers (httpfake.py's "script", by method and path with
query) come before the defaults.

Each record adds to httpfake.py's fields: "path" (path with query), "raw_length" (body bytes as
received), and "json" (the body gunzipped when Content-Encoding is gzip, then parsed) or
"json_error". Importable: `import fake_api; fake_api.main()`.
"""
import gzip
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpfake  # noqa: E402

STATE = {"token": None, "prefix": "/api/v2"}

ROUTES = [
    ("POST", re.compile(r"/hosts/\d+/agents/[^/]+/checkin$")),
    ("POST", re.compile(r"/hosts/\d+/agents/[^/]+/features$")),
    ("GET", re.compile(r"/hosts/\d+/agents/[^/]+/config$")),
    ("PUT", re.compile(r"/hosts/\d+/agents/[^/]+/config/current(\?.*)?$")),
    ("POST", re.compile(r"/hosts/\d+/agents/[^/]+/profiles/[^/]+$")),
    ("POST", re.compile(r"/events$")),
    ("PUT", re.compile(r"/queries$")),
]


def record(rec, headers, body):
    rec["path"] = rec["target"]
    rec["raw_length"] = len(body)
    try:
        data = body
        if (headers.get("Content-Encoding") or "").lower() == "gzip":
            data = gzip.decompress(body)
        rec["json"] = json.loads(data.decode("utf-8")) if data else None
    except (OSError, ValueError, EOFError) as e:
        rec["json_error"] = str(e)


def answer(handler, rec):
    if handler.headers.get("Authorization") != "Bearer %s" % STATE["token"]:
        return {"status": 401, "body": "unauthorized"}
    return None


def default(handler, rec):
    path = rec["target"]
    prefix = STATE["prefix"]
    if not path.startswith(prefix):
        return {"status": 404}
    rest = path[len(prefix):]
    for method, pattern in ROUTES:
        if handler.command == method and pattern.match(rest):
            if method == "GET" and rest.endswith("/config"):
                return {"body": "{}", "headers": [["Content-Type", "application/json"]]}
            return {}
    return {"status": 404}


def configure(ap):
    ap.add_argument("--token", required=True)
    ap.add_argument("--prefix", default="/api/v2")

    def setup(args):
        STATE["token"] = args.token
        STATE["prefix"] = args.prefix.rstrip("/")
        httpfake.HOOKS.update({"record": record, "answer": answer, "default": default})
    return setup


def main():
    httpfake.main(configure)


if __name__ == "__main__":
    main()
