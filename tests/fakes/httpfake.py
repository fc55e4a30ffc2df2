#!/usr/bin/env python3
"""A scripted HTTP and HTTPS server for tests (python3 standard library only).

Start:  httpfake.py [--host 127.0.0.1|::1] [--cert CERT --key KEY]
It binds port 0 and prints one JSON line: {"port": P}. Then it reads JSON-line commands on its
standard input and answers each with one JSON line:

  {"cmd": "script", "method": "GET", "path": "/x", "answers": [ANSWER, ...]}
      answers for method and path (path with query), used in order; the last one repeats.
  {"cmd": "records"}   -> {"records": [RECORD, ...]}   every request so far
  {"cmd": "conns"}     -> {"conns": [{"id": N, "closed": bool}, ...]}
  {"cmd": "clear"}     forgets the records
  {"cmd": "quit"}

ANSWER fields (all optional): status (200), reason, headers ([[name, value], ...] or an object), body (text),
body_size (N bytes of 'x' in place of body), gzip (encode the body), delay (seconds before the
headers), action: "close" (close before answering), "hang" (never answer), "nolength" (no length,
then close), "chunked", "chunked_truncated" (a chunk cut short, then close), "slow" (the body in
pieces, slow_delay seconds apart), "short" (a Content-Length 10 bytes longer than the body, then
close), "raw" (send `raw` as it is, then close), "close_after" (answer, then close); close_idle (seconds: answer, keep the connection,
then close it while it is idle).
The default answer is 200 with an empty body.

RECORD: {"time", "conn", "sni", "method", "target", "headers": [[name, value], ...], "body"}.
Each connection runs on its own thread, TLS handshake included, so one stalled client never
blocks the others. Every method's body is read, GET included.
"""
import argparse
import gzip
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SCRIPTS = {}
RECORDS = []
CONNS = {}
NEXT_CONN = [0]
STOP = threading.Event()
TLS_CONTEXT = [None]
# Hooks for servers built on this one (fake_api.py): "record"(record, headers, body) adds fields
# to a record; "answer"(handler, record) gives an answer before the scripts (or None);
# "default"(handler, record) the answer when no script matches.
HOOKS = {"record": None, "answer": None, "default": None}


def next_answer(method, path):
    with LOCK:
        answers = SCRIPTS.get((method, path))
        if not answers:
            return {}
        if len(answers) > 1:
            return answers.pop(0)
        return answers[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        with LOCK:
            NEXT_CONN[0] += 1
            self.conn_id = NEXT_CONN[0]
            CONNS[self.conn_id] = False
        self.sni = None
        if TLS_CONTEXT[0] is not None:
            self.request.settimeout(30)
            try:
                self.request = TLS_CONTEXT[0].wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                self.request = None
                return
            self.sni = getattr(self.request, "bm_sni", None)
            self.request.settimeout(None)
        super().setup()

    def handle(self):
        if self.request is None:
            return
        super().handle()

    def finish(self):
        try:
            if self.request is not None:
                super().finish()
        finally:
            with LOCK:
                CONNS[self.conn_id] = True

    def log_message(self, *args):
        pass

    def do_any(self):
        length = self.headers.get("Content-Length")
        body = b""
        if length:
            body = self.rfile.read(int(length))
        rec = {
            "time": time.time(),
            "conn": self.conn_id,
            "sni": self.sni,
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        if HOOKS["record"]:
            HOOKS["record"](rec, self.headers, body)
        with LOCK:
            RECORDS.append(rec)
        a = HOOKS["answer"](self, rec) if HOOKS["answer"] else None
        if a is None:
            with LOCK:
                scripted = bool(SCRIPTS.get((self.command, self.path)))
            if scripted or not HOOKS["default"]:
                a = next_answer(self.command, self.path)
            else:
                a = HOOKS["default"](self, rec)
        if a.get("delay"):
            time.sleep(a["delay"])
        action = a.get("action", "")
        if action == "close":
            self.close_connection = True
            return
        if action == "hang":
            STOP.wait(120)
            self.close_connection = True
            return
        if action == "raw":
            self.wfile.write(a.get("raw", "").encode("latin-1"))
            self.wfile.flush()
            self.close_connection = True
            return
        if "body_size" in a:
            data = b"x" * int(a["body_size"])
        else:
            data = a.get("body", "").encode("latin-1")
        hs = a.get("headers", [])
        headers = list(hs.items()) if isinstance(hs, dict) else [tuple(h) for h in hs]
        if a.get("gzip"):
            data = gzip.compress(data)
            headers.append(("Content-Encoding", "gzip"))
        self.send_response_only(int(a.get("status", 200)), a.get("reason"))
        for k, v in headers:
            self.send_header(k, v)
        if action in ("nolength",):
            self.send_header("Connection", "close")
        elif action in ("chunked", "chunked_truncated"):
            self.send_header("Transfer-Encoding", "chunked")
        elif action == "short":
            self.send_header("Content-Length", str(len(data) + 10))
        elif not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(data)))
        if action == "close_after":
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            data = b""
        if action == "chunked":
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
        elif action == "chunked_truncated":
            self.wfile.write(b"%x\r\n%s" % (len(data) + 5, data))
        elif action == "slow":
            step = max(1, len(data) // 4)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(float(a.get("slow_delay", 0.2)))
        else:
            self.wfile.write(data)
        self.wfile.flush()
        if action in ("nolength", "chunked_truncated", "short", "close_after"):
            self.close_connection = True
        if a.get("close_idle") is not None:
            # Keep the connection open as if for more, then close it while idle.
            sock = self.request
            threading.Timer(float(a["close_idle"]), lambda: sock.shutdown(socket.SHUT_RDWR)).start()

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = do_OPTIONS = do_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 128

    def __init__(self, addr, family, handler=None):
        self.address_family = family
        super().__init__(addr, handler or Handler)


def parser():
    """The options of every fake server in this folder begin with --host (127.0.0.1; an address
    with a colon, such as ::1, serves IPv6)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    return ap


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def serve_commands(server, lock, handle, stop=None):
    """Serves on a thread, prints {"port": P}, then answers the JSON-line commands on standard
    input with one JSON line each until {"cmd": "quit"} or the end of the input, and then sets
    `stop` and says {"ok": true}. `handle(cmd)` runs under `lock` and answers the reply; a line
    that is no JSON gets {"error": ...}. Used by every fake server in this folder."""
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
        except ValueError as e:
            print(json.dumps({"error": str(e)}), flush=True)
            continue
        if cmd.get("cmd") == "quit":
            break
        with lock:
            out = handle(cmd)
        print(json.dumps(out), flush=True)
    if stop is not None:
        stop.set()
    print(json.dumps({"ok": True}), flush=True)


def unknown(cmd):
    return {"error": "unknown command %r" % cmd.get("cmd")}


def handle_command(cmd):
    c = cmd.get("cmd")
    if c == "script":
        SCRIPTS[(cmd["method"], cmd["path"])] = list(cmd.get("answers", []))
    elif c == "records":
        return {"records": list(RECORDS)}
    elif c == "conns":
        return {"conns": [{"id": k, "closed": v} for k, v in sorted(CONNS.items())]}
    elif c == "clear":
        RECORDS.clear()
    else:
        return unknown(cmd)
    return {"ok": True}


def main(configure=None):
    """Runs the server; `configure(parser)` may add options and gives a function of the parsed
    arguments that is called before the server starts."""
    ap = parser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    setup = configure(ap) if configure else None
    args = ap.parse_args()
    if setup:
        setup(args)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

        def sni(sock, name, _ctx):
            sock.bm_sni = name
        ctx.sni_callback = sni
        TLS_CONTEXT[0] = ctx
    serve_commands(Server((args.host, 0), family(args.host)), LOCK, handle_command, STOP)


if __name__ == "__main__":
    main()
