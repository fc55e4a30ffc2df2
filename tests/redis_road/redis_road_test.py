#!/usr/bin/env python3
"""The capture road over real Redis traffic.

Starts a redis-server of our own (requirepass set, no persistence) on a free loopback port and
checks that it is the one answering, records its traffic on lo with tcpdump while redis-cli and
redis-benchmark drive it (AUTH, CONFIG SET masterauth, MIGRATE ... AUTH, a command outside the
table, pipelined and unpipelined benchmark runs with small and 20000-byte values, PING_INLINE),
and captures the same traffic live with pipeline-replay --device lo at the same time, then replays
the recording with pipeline-replay in each capture mode and checks, for the live capture and for
each replay:
  - per-verb event counts equal the INFO commandstats counts (commands outside the command table
    give no event);
  - every duration lies in [1000, 999999999] ns;
  - origins are client addresses on 127.0.0.1, never the server's port;
  - no password appears anywhere in the output, texts included;
and that neither tcpdump nor the live capture dropped a packet, and all of them agree.
Exit code 77 (skipped) when a tool is missing or packets cannot be captured.

Usage: redis_road_test.py PIPELINE_REPLAY
"""

import collections
import csv
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "lib"))
import bm_harness as h  # noqa: E402
from bm_harness import SKIP, NoCapture, free_port, kernel_drops  # noqa: E402

PASSWORD = "Road-pw-7f3a9c"
MASTERAUTH = "Master-pw-51be20"
MIGRATE_PW = "Migrate-pw-c0ffee"
SECRETS = [PASSWORD, MASTERAUTH, MIGRATE_PW]
# Commands this traffic sends that the command table does not hold.
NOT_IN_TABLE = {"zpopmin"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def cli(port, *args, auth=True, check_rc=False):
    return h.cli(port, *args, password=PASSWORD if auth else None, check=check_rc)


def bench(port, *args):
    h.bench(port, *args, password=PASSWORD)


def commandstats(port):
    return h.commandstats(port, password=PASSWORD)


def check_output(mode, out, err, stats, port):
    """Checks the CSV lines of one run; answers its per-verb counts."""
    for s in SECRETS:
        check(s not in out and s not in err, f"{mode}: a password in the output")
    counts = collections.Counter()
    digests = collections.Counter()
    rows = list(csv.reader(io.StringIO(out)))
    for row in rows:
        if len(row) != 7:
            check(False, f"{mode}: bad line {row}")
            continue
        ts, verb, qid, dur, origin, digest, text = row
        counts[verb] += 1
        digests[digest] += 1
        check(re.fullmatch(r"[0-9a-f]{16}", qid) is not None, f"bad query id {qid}")
        check(1000 <= int(dur) <= 999999999, f"{mode}: duration {dur} of {verb}")
        m = re.fullmatch(r"127\.0\.0\.1:(\d+)", origin)
        check(m is not None and int(m.group(1)) != port, f"{mode}: origin {origin}")
        check(int(ts) > 0, f"{mode}: timestamp {ts}")
    print(f"{mode}: {len(rows)} events; {err.strip()}")
    for verb in set(stats) | set(counts):
        want = 0 if verb in NOT_IN_TABLE else stats[verb]
        check(counts[verb] == want,
              f"{mode}: {verb}: {counts[verb]} events, commandstats {stats[verb]}")
    for d in ("set user:? ? ex ?", "config set masterauth ?", "auth ?"):
        check(digests[d] > 0, f"{mode}: no event with digest {d!r}")
    check(any(text == "auth ?" for text in
              (row[6] for row in rows if len(row) == 7 and row[1] == "auth")),
          f"{mode}: auth text")
    return counts


def check_metrics(out, rows):
    """Checks the samples of a --metrics run against the event lines of the plain replay."""
    verbs = collections.Counter()
    ids = collections.Counter()
    totals = 0
    bands = 0
    for line in out.splitlines():
        sec, name, typ, value = line.split(",")
        v = float(value)
        m = re.fullmatch(r"host\.verbs\.(.+)\.tput", name)
        if m:
            verbs[m.group(1)] += v
        m = re.fullmatch(r"host\.queries\.q\.([0-9a-f]{16})\.tput", name)
        if m:
            ids[m.group(1)] += v
        if name == "host.totals.queries.tput":
            totals += v
        if name.startswith("host.totals.queries.latency.band_"):
            bands += v
    want_verbs = collections.Counter(row[1] for row in rows)
    want_ids = collections.Counter(row[2] for row in rows)
    check(verbs == want_verbs, f"metrics: per-verb sums {dict(verbs)} against {dict(want_verbs)}")
    check(ids == want_ids, "metrics: per-query sums differ from the event counts")
    check(totals == len(rows), f"metrics: host totals {totals} against {len(rows)} events")
    longer = sum(1 for row in rows if int(row[3]) > 1000)
    check(bands == longer, f"metrics: band counts {bands} against {longer} events over 1 us")
    print(f"metrics: {len(rows)} events in the samples")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    replay = sys.argv[1]
    why = h.skip_reason(("redis-server", "redis-cli", "redis-benchmark", "tcpdump"),
                        "capturing on lo needs root")
    if why:
        print("skipped: " + why)
        return SKIP

    work = tempfile.mkdtemp(prefix="bm_redis_road_")
    server = dump = live = None
    try:
        try:
            server, port = h.start_redis_on_free_port(work, password=PASSWORD)
        except RuntimeError as e:
            print(e, file=sys.stderr)
            return 1

        # A loaded machine may make the kernel drop captured packets; record again then.
        for attempt in range(3):
            pcap = os.path.join(work, "road.pcap")
            try:
                dump = h.tcpdump_lo(pcap, port)
            except NoCapture as e:
                print(f"skipped: tcpdump cannot capture on lo: {e}")
                return SKIP
            live_out = open(os.path.join(work, "live.csv"), "w+")
            live = subprocess.Popen([replay, "--binding", f"127.0.0.1:{port}", "--device", "lo",
                                     "--capture-mode", "sync", "--keep-text"],
                                    stdout=live_out, stderr=subprocess.PIPE, text=True)
            # The sniffer's own lines (the filter it applies) come first.
            line = live.stderr.readline()
            while line and "listening on" not in line:
                line = live.stderr.readline()
            if "listening on lo" not in line:
                live.wait(timeout=10)
                check(False, f"live capture did not start: {line.strip()} {live.stderr.read()}")
                return 1

            cli(port, "config", "resetstat", check_rc=True)
            before = commandstats(port)  # the resetstat itself
            cli(port, "set", "user:42:name", "Alice", "EX", "3600")
            cli(port, "AUTH", PASSWORD, auth=False)
            cli(port, "config", "set", "masterauth", MASTERAUTH)
            cli(port, "migrate", "127.0.0.1", str(free_port()), "user:42:name", "0", "200",
                "AUTH", MIGRATE_PW)
            cli(port, "zadd", "myzset", "1", "a")
            cli(port, "zpopmin", "myzset")
            bench(port, "-n", "2000", "-c", "4", "-P", "1", "-d", "3",
                  "-t", "set,get,incr,lpush,ping")
            bench(port, "-n", "2000", "-c", "4", "-P", "16", "-d", "3",
                  "-t", "set,get,lpush,rpush,sadd,ping")
            bench(port, "-n", "200", "-c", "2", "-d", "20000", "-t", "set,get")
            time.sleep(0.3)
            stats = commandstats(port)
            # The INFO that read the counts is not in them, but it is in the capture.
            stats["info"] += 1
            # Likewise the AUTH that opened the CONFIG RESETSTAT connection.
            stats["auth"] += 1
            time.sleep(0.3)
            dump.send_signal(signal.SIGINT)
            dump.wait(timeout=10)
            tail = dump.stderr.read()
            dump = None
            live.send_signal(signal.SIGINT)
            live_rc = live.wait(timeout=60)
            live_err = live.stderr.read()
            live = None
            live_out.seek(0)
            live_csv = live_out.read()
            live_out.close()
            check(live_rc == 0, f"live: exit code {live_rc}: {live_err}")
            dumped = kernel_drops(tail) == 0
            m = re.search(r" dropped (\d+) ifdropped (\d+)", live_err)
            lived = m is not None and int(m.group(1)) == 0 and int(m.group(2)) == 0
            if dumped and lived:
                break
            print(f"attempt {attempt + 1}: a capture is incomplete: {tail.strip()} / "
                  f"{live_err.strip()}", file=sys.stderr)
        else:
            return 1
        server.terminate()
        server.wait(timeout=10)
        server = None
        check(before["config"] == 1, f"stats after resetstat: {dict(before)}")

        per_mode = {"live": check_output("live", live_csv, live_err, stats, port)}
        for mode in ("sync", "auto", "async"):
            r = subprocess.run([replay, "--binding", f"127.0.0.1:{port}", "--capture-mode", mode,
                                "--keep-text", pcap], capture_output=True, text=True,
                               errors="replace", timeout=120)
            check(r.returncode == 0, f"{mode}: exit code {r.returncode}: {r.stderr}")
            per_mode[mode] = check_output(mode, r.stdout, r.stderr, stats, port)
        check(per_mode["live"] == per_mode["sync"] == per_mode["auto"] == per_mode["async"],
              "the live capture and the replays disagree")

        # The same recording through the fan-out and the metrics task.
        plain = subprocess.run([replay, "--binding", f"127.0.0.1:{port}", pcap],
                               capture_output=True, text=True, errors="replace", timeout=120)
        metrics = subprocess.run([replay, "--binding", f"127.0.0.1:{port}", "--metrics", pcap],
                                 capture_output=True, text=True, errors="replace", timeout=120)
        check(metrics.returncode == 0, f"metrics: exit code {metrics.returncode}: {metrics.stderr}")
        check_metrics(metrics.stdout, list(csv.reader(io.StringIO(plain.stdout))))
    finally:
        for p in (dump, live):
            if p is not None:
                p.send_signal(signal.SIGINT)
                p.wait(timeout=10)
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        if os.environ.get("KEEP_ROAD"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failures", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
