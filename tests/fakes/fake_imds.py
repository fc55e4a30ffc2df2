#!/usr/bin/env python3
"""A fake EC2 instance metadata service (IMDSv2) for tests, plain HTTP (python3 standard library).

Start:  fake_imds.py [--host 127.0.0.1] --role ROLE --akid A --secret S --token T
                     [--region R] [--refuse-tokens]
It binds port 0 and prints one JSON line {"port": P}, then reads JSON-line commands on its
standard input and answers each with one JSON line:

  {"cmd": "fail", "path": P, "status": N, "times": K}   the next K requests of P answer N
  {"cmd": "records"}  -> {"records": [{"method", "path", "headers", "answer"}, ...]}
  {"cmd": "quit"}

  PUT /latest/api/token                      needs X-aws-ec2-metadata-token-ttl-seconds (1 to
                                             21600), answers a fresh token (403 with
                                             --refuse-tokens)
  GET /latest/meta-data/iam/security-credentials/         the role name
  GET /latest/meta-data/iam/security-credentials/ROLE     the credentials as JSON
  GET /latest/meta-data/placement/region                  the region (404 without --region)
Each GET needs X-aws-ec2-metadata-token with a token this service gave (else 401).
"""
import json
import os
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import httpfake  # noqa: E402

LOCK = threading.Lock()
TOKENS = set()
FAILS = {}
RECORDS = []
ARGS = [None]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, text=""):
        data = text.encode("utf-8")
        self.send_response_only(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        return status

    def route(self):
        a = ARGS[0]
        with LOCK:
            f = FAILS.get(self.path)
            if f and f[1] > 0:
                f[1] -= 1
                return self.reply(f[0])
        if self.command == "PUT" and self.path == "/latest/api/token":
            if a.refuse_tokens:
                return self.reply(403, "Forbidden")
            ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")
            if ttl is None or not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                return self.reply(400, "Bad Request")
            token = secrets.token_urlsafe(32)
            with LOCK:
                TOKENS.add(token)
            return self.reply(200, token)
        if self.command != "GET":
            return self.reply(405, "Method Not Allowed")
        with LOCK:
            good = self.headers.get("X-aws-ec2-metadata-token") in TOKENS
        if not good:
            return self.reply(401, "Unauthorized")
        base = "/latest/meta-data/iam/security-credentials/"
        if self.path == base:
            return self.reply(200, a.role)
        if self.path == base + a.role:
            return self.reply(200, json.dumps({
                "Code": "Success", "LastUpdated": "2026-12-17T03:00:00Z", "Type": "AWS-HMAC",
                "AccessKeyId": a.akid, "SecretAccessKey": a.secret, "Token": a.token,
                "Expiration": "2026-12-17T09:00:00Z"}))
        if self.path == "/latest/meta-data/placement/region" and a.region:
            return self.reply(200, a.region)
        return self.reply(404, "Not Found")

    def do_any(self):
        length = self.headers.get("Content-Length")
        if length:
            self.rfile.read(int(length))
        status = self.route()
        with LOCK:
            RECORDS.append({"method": self.command, "path": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()],
                            "answer": status})

    do_GET = do_PUT = do_POST = do_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def handle_command(cmd):
    c = cmd.get("cmd")
    if c == "fail":
        FAILS[cmd["path"]] = [int(cmd.get("status", 500)), int(cmd.get("times", 1))]
    elif c == "records":
        return {"records": list(RECORDS)}
    else:
        return httpfake.unknown(cmd)
    return {"ok": True}


def main():
    ap = httpfake.parser()
    ap.add_argument("--role", default="bm-agent-role")
    ap.add_argument("--akid", default="")
    ap.add_argument("--secret", default="")
    ap.add_argument("--token", default="")
    ap.add_argument("--region", default="")
    ap.add_argument("--refuse-tokens", action="store_true")
    ARGS[0] = ap.parse_args()
    Server.address_family = httpfake.family(ARGS[0].host)
    httpfake.serve_commands(Server((ARGS[0].host, 0), Handler), LOCK, handle_command)


if __name__ == "__main__":
    main()
