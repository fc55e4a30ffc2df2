#!/usr/bin/env python3
"""Self-test of the fake hosted API: certificates made by openssl, one gzip JSON POST through
urllib trusting the test CA, the records, the bearer check and a scripted answer."""
import gzip
import json
import os
import ssl
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
from bm_harness import FakeApi  # noqa: E402


def main():
    with tempfile.TemporaryDirectory(prefix="bm_fakeapi") as d:
        fake = FakeApi(d, "T", host="localhost")
        try:
            ctx = ssl.create_default_context(cafile=fake.ca)
            base = fake.uri + "/v2"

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
            fake.script("PUT", "/api/v2/queries", [{"status": 503, "body": "busy"}])
            assert call("PUT", "/queries", [])[0] == 503, "scripted"
            recs = fake.records()
            assert len(recs) == 5, recs
            assert recs[0]["path"] == "/api/v2/events" and recs[0]["json"] == {"a": 1}, recs[0]
            assert recs[0]["sni"] == "localhost"
            assert recs[4]["json"] == [], recs[4]
        finally:
            fake.stop()
    print("fake_api self-test: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
