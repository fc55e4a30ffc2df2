#!/usr/bin/env python3
"""The agent's runtime profiles as operators ask for them, read by Go's own pprof.

Usage: agent_profiling_test.py AGENT TEST_AGGREGATOR GOBPEER PIPELINE_REPLAY BM_DUMP CHILD [TYPE ...]

For each TYPE (default: block, mutex, threadcreate, goroutine) the rig of agent_e2e_test.py
(redis-server, the fake hosted API on HTTPS, the test aggregator, the Go peer) runs the agent
with -profiling=TYPE/2s while redis-benchmark drives traffic, and checks that it logs
"will send TYPE profile every 2s", uploads a profile about every 2 s, and that every upload is a
profile that `go tool pprof -raw` reads with that type's sample types and holds stacks.
Exit code 77 when not root or a tool is missing.
"""
import base64
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_e2e_test as e2e  # noqa: E402

PERIOD_TYPES = {"block": "contentions count", "mutex": "contentions count",
                "threadcreate": "threadcreate count", "goroutine": "goroutine count"}
UPLOADS = 3


def pprof_raw(data):
    with tempfile.NamedTemporaryFile(suffix=".pb.gz") as f:
        f.write(data)
        f.flush()
        r = subprocess.run(["go", "tool", "pprof", "-raw", f.name], capture_output=True,
                           text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr


def sample_lines(raw):
    """The sample lines of -raw's output ("values: location ids")."""
    body = raw.split("Samples:\n", 1)[-1].split("Locations\n", 1)[0]
    return [l for l in body.splitlines()[1:] if re.match(r"^\s*\d+(\s+\d+)*: [\d ]+$", l)]


def case(kind):
    rig = e2e.Rig("prof_" + kind)
    try:
        rig.start_agent(["-profiling=%s/2s" % kind])
        path = r"/profiles/%s$" % kind
        bench = subprocess.Popen(["redis-benchmark", "-p", str(rig.port), "-a", e2e.PASSWORD,
                                  "-n", "200000", "-c", "4", "-q", "-t", "set,get"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            got = e2e.wait_for(lambda: len(rig.records("POST", path)) >= UPLOADS and True, 30)
        finally:
            bench.kill()
            bench.wait()
        recs = rig.records("POST", path)
        e2e.check(got, "%s: %d uploads in 30 s:\n%s" % (kind, len(recs), rig.log()[-2000:]))
        e2e.check("will send %s profile every 2s" % kind in rig.log(),
                  "%s: no start line:\n%s" % (kind, rig.log()[-2000:]))
        times = [r["time"] for r in recs]
        gaps = [b - a for a, b in zip(times, times[1:])]
        e2e.check(all(1.5 <= g <= 3.5 for g in gaps), "%s: uploads apart %r" % (kind, gaps))
        for i, r in enumerate(recs):
            data = base64.b64decode(r["json"])
            rc, raw = pprof_raw(data)
            e2e.check(rc == 0 and "PeriodType: %s\n" % PERIOD_TYPES[kind] in raw,
                      "%s upload %d: pprof rc %d:\n%s" % (kind, i, rc, raw[:2000]))
            # Contention needs two threads to meet; the others always hold samples.
            if kind != "mutex":
                e2e.check(len(sample_lines(raw)) >= 1, "%s upload %d: no samples:\n%s"
                          % (kind, i, raw[:2000]))
        rc, _ = rig.stop_agent()
        e2e.check(rc == 0, "%s: agent ended with %r" % (kind, rc))
    finally:
        rig.close()


def main():
    if len(sys.argv) < 7:
        print(__doc__, file=sys.stderr)
        return 2
    (e2e.AGENT, e2e.AGGREGATOR, e2e.GOBPEER, e2e.REPLAY, e2e.BM_DUMP,
     e2e.CHILD) = sys.argv[1:7]
    kinds = sys.argv[7:] or list(PERIOD_TYPES)
    why = e2e.skip_reason(("redis-server", "redis-cli", "redis-benchmark", "openssl", "go"),
                          "capturing on lo needs root")
    if why:
        print("skipped: " + why)
        return e2e.SKIP
    for kind in kinds:
        t0 = time.monotonic()
        try:
            case(kind)
            print("case %s: done in %.1f s" % (kind, time.monotonic() - t0))
        except e2e.Skip as e:
            print("case %s: skipped: %s" % (kind, e))
            return e2e.SKIP
        except Exception as e:  # noqa: BLE001 - a broken rig fails the case, not the run
            e2e.check(False, "case %s: %s: %s" % (kind, type(e).__name__, e))
    if e2e.FAILURES:
        print("%d failures" % len(e2e.FAILURES), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
