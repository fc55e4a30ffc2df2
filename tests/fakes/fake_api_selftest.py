#!/usr/bin/env python3
"""Self-test of the fake hosted API: certificates made by openssl, one gzip JSON POST through
urllib trusting the test CA, the records, the bearer check and a scripted answer."""
import gzip
import json
import os
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def sh(*args):
    subprocess.run(args, check=True, capture_output=True)


def main():
    with tempfile.TemporaryDirectory(prefix="bm_fakeapi") as d:
        p = lambda n: os.path.join(d, n)  # noqa: E731
        sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=CA",
           "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", p("s.key"), "-out", p("s.csr"), "-subj", "/CN=localhost")
        with open(p("s.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        sh("openssl", "x509", "-req", "-in", p("s.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
           "-CAcreateserial", "-out", p("s.pem"), "-days", "2", "-extfile", p("s.ext"))
        fake = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fake_api.py"), "--cert", p("s.pem"), "--key",
             p("s.key"), "--token", "T"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = json.loads(fake.stdout.readline())["port"]

            def cmd(c):
                fake.stdin.write(json.dumps(c) + "\n")
                fake.stdin.flush()
                return json.loads(fake.stdout.readline())

            ctx = ssl.create_default_context(cafile=p("ca.pem"))
            base = "https://localhost:%d/api/v2" % port

            def call(method, path, body=None, token="T"):
                data = gzip.compress(json.dumps(body).encode()) if body is not None else None
                req = urllib.request.Request(base + path, data=data, method=method, headers={
                    "Authorization": "Bearer " + token, "Content-Encoding": "gzip",
                    "Content-Type": "application/json"})
                try:
                    with urllib.request.urlopen(req, context=ctx) as r:
                        return r.status, r.read()
                except urllib.error.HTTPError as e:
                    return e.code, e.read()

            assert call("POST", "/events", {"a": 1}) == (200, b""), "events"
            assert call("GET", "/hosts/7/agents/x/config", {}) == (200, b"{}"), "config"
            assert call("POST", "/events", {}, token="wrong")[0] == 401, "bearer"
            assert call("GET", "/nowhere")[0] == 404, "unknown path"
            cmd({"cmd": "script", "method": "PUT", "path": "/api/v2/queries",
                 "answers": [{"status": 503, "body": "busy"}]})
            assert call("PUT", "/queries", [])[0] == 503, "scripted"
            recs = cmd({"cmd": "records"})["records"]
            assert len(recs) == 5, recs
            assert recs[0]["path"] == "/api/v2/events" and recs[0]["json"] == {"a": 1}, recs[0]
            assert recs[0]["sni"] == "localhost"
            assert recs[4]["json"] == [], recs[4]
            cmd({"cmd": "quit"})
        finally:
            fake.kill()
            fake.wait()
    print("fake_api self-test: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
