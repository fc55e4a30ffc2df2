#!/usr/bin/env python3
"""The reported p99 against the exact durations of real Redis traffic.

Starts a redis-server of our own on a free loopback port and checks that it is the one answering.
For each of five workloads it records the traffic on lo with tcpdump while pipeline-replay
--device lo --metrics captures the same traffic live through the decoder and the metrics task on
real tickers; then it replays the recording with pipeline-replay for the exact duration of every
command. Each of the live samples is paired with the commands it counted: for every verb and every
query id, the sample's ".tput" takes the next that many commands of that verb or id in the
recording's order (the host totals take the union of the verbs'). For each family-second with at
least 200 commands the rank of the reported ".p99_latency_us" is the share of that second's exact
durations at or below it (a true p99 has rank 0.99); durations come in whole microseconds, so a
value that many durations share counts as in the band when the shares below and at it straddle
any part of [0.975, 0.998].

The workloads: redis-benchmark GET/SET with one client, with 50 clients, and pipelined 16 deep
with 4 clients; fast GETs with a slow LRANGE of 600 elements beside them at about 300 a second;
about 500 commands a second from one client. Checks: in at least 95% of the family-seconds and
in every host-totals second the rank lies in the band, and neither tcpdump nor the live capture
dropped a packet (a workload is recorded again when one did). Prints, per workload, the share in
the band and the median rank. Exit code 77 (skipped) when a tool is missing or packets cannot be
captured. P99_ONLY=TEXT runs only the workloads whose name holds TEXT; P99_DEBUG=1 prints every
family-second.

Usage: redis_road_p99_test.py PIPELINE_REPLAY
"""

import bisect
import collections
import csv
import io
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "lib"))
import bm_harness as h  # noqa: E402
from bm_harness import SKIP, NoCapture, kernel_drops  # noqa: E402

LOW, HIGH = 0.975, 0.998
MIN_COMMANDS = 200
SECONDS = 3.0  # of each workload's traffic

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def resp(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


class Conn:
    """One client connection that reads each reply whole before the next command."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.f = self.s.makefile("rb")

    def call(self, *args):
        self.s.sendall(resp(*args))
        self.reply()

    def reply(self):
        line = self.f.readline()
        if line[:1] == b"*":
            for _ in range(max(int(line[1:]), 0)):
                self.reply()
        elif line[:1] == b"$" and int(line[1:]) >= 0:
            self.f.read(int(line[1:]) + 2)

    def close(self):
        self.f.close()
        self.s.close()


def paced(port, rate, seconds, command, stop):
    """`command` (a function of the call number answering the arguments) at about `rate` a
    second from one connection, for `seconds` or until `stop` is set."""
    c = Conn(port)
    start = time.monotonic()
    i = 0
    while not stop.is_set():
        due = start + i / rate
        now = time.monotonic()
        if now - start >= seconds:
            break
        if due > now:
            time.sleep(due - now)  # pacing the load, not timing a check
        c.call(*command(i))
        i += 1
    c.close()


def bench_for(port, seconds, *args):
    """redis-benchmark looping over its tests for `seconds`, then stopped."""
    p = subprocess.Popen(["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-q", "-l"]
                         + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)


def get_set(i):
    return ("GET", "key:%d" % (i % 100)) if i % 2 else ("SET", "key:%d" % (i % 100), "v%d" % i)


def slow_beside_fast(port):
    stop = threading.Event()
    t = threading.Thread(target=paced, args=(port, 300, SECONDS, lambda i: ("LRANGE", "big", "0",
                                                                           "599"), stop))
    t.start()
    bench_for(port, SECONDS, "-c", "4", "-t", "get")
    stop.set()
    t.join()


WORKLOADS_ALL = [
    ("-t get,set -c 1", lambda port: bench_for(port, SECONDS, "-t", "get,set", "-c", "1")),
    ("-t get,set -c 50", lambda port: bench_for(port, SECONDS, "-t", "get,set", "-c", "50")),
    ("-t get,set -P 16 -c 4",
     lambda port: bench_for(port, SECONDS, "-t", "get,set", "-P", "16", "-c", "4")),
    ("fast GETs with a slow LRANGE beside them", slow_beside_fast),
    ("about 500 commands/s",
     lambda port: paced(port, 500, SECONDS + 1, get_set, threading.Event())),
]


WORKLOADS = [w for w in WORKLOADS_ALL if os.environ.get("P99_ONLY", "") in w[0]]


def record(replay, port, work, drive):
    """Runs one workload under tcpdump and the live metrics capture; answers (pcap, the live
    samples' lines) or None when a capture dropped packets."""
    pcap = os.path.join(work, "p99.pcap")
    dump = h.tcpdump_lo(pcap, port)
    live_out = open(os.path.join(work, "live.csv"), "w+")
    live = subprocess.Popen([replay, "--binding", "127.0.0.1:%d" % port, "--device", "lo",
                             "--capture-mode", "sync", "--metrics"],
                            stdout=live_out, stderr=subprocess.PIPE, text=True)
    try:
        line = live.stderr.readline()
        while line and "listening on" not in line:
            line = live.stderr.readline()
        if "listening on lo" not in line:
            raise RuntimeError("live capture did not start: %s" % line.strip())
        drive(port)
        time.sleep(0.3)  # the last answers reach both captures
    finally:
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)
        tail = dump.stderr.read()
        live.send_signal(signal.SIGINT)
        live_rc = live.wait(timeout=60)
        live_err = live.stderr.read()
    live_out.seek(0)
    lines = live_out.read()
    live_out.close()
    check(live_rc == 0, "live: exit code %d: %s" % (live_rc, live_err))
    m = re.search(r" dropped (\d+) ifdropped (\d+)", live_err)
    if kernel_drops(tail) != 0 or m is None or int(m.group(1)) or int(m.group(2)):
        print("a capture is incomplete: %s / %s" % (tail.strip(), live_err.strip()),
              file=sys.stderr)
        return None
    return pcap, lines


def family_seconds(samples, rows):
    """(family, second, exact durations, reported p99 in ns) for every family-second with a p99
    and at least MIN_COMMANDS commands."""
    by_verb = collections.defaultdict(list)
    by_id = collections.defaultdict(list)
    for verb, qid, dur in rows:
        by_verb[verb].append(dur)
        by_id[qid].append(dur)
    taken = collections.Counter()
    out = []
    for sec in sorted(samples):
        points = samples[sec]
        host = []
        for name, tput in sorted(points.items()):
            m = re.fullmatch(r"host\.(verbs|queries\.q)\.([^.]+)\.tput", name)
            if not m:
                continue
            key = (m.group(1), m.group(2))
            source = by_verb if m.group(1) == "verbs" else by_id
            n = int(tput)
            durations = source[m.group(2)][taken[key]:taken[key] + n]
            check(len(durations) == n, "%s in second %d: %d commands counted, %d recorded"
                  % (name, sec, n, len(durations)))
            taken[key] += n
            if m.group(1) == "verbs":
                host += durations
            fam = name[:-len(".tput")]
            if n >= MIN_COMMANDS and fam + ".p99_latency_us" in points:
                out.append((fam, sec, durations, points[fam + ".p99_latency_us"] * 1000))
        if "host.totals.queries.tput" in points:
            check(int(points["host.totals.queries.tput"]) == len(host),
                  "host totals in second %d: %d against the verbs' %d"
                  % (sec, points["host.totals.queries.tput"], len(host)))
            if len(host) >= MIN_COMMANDS and "host.totals.queries.p99_latency_us" in points:
                out.append(("host.totals.queries", sec, host,
                            points["host.totals.queries.p99_latency_us"] * 1000))
    for (kind, key), n in taken.items():
        source = by_verb if kind == "verbs" else by_id
        check(n == len(source[key]), "%s %s: %d commands in the samples, %d recorded"
              % (kind, key, n, len(source[key])))
    return out


def ranks(durations, p99):
    """The shares of the durations below and at or below the reported value."""
    d = sorted(durations)
    return (bisect.bisect_left(d, p99 - 0.5) / len(d), bisect.bisect_right(d, p99 + 0.5) / len(d))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    replay = sys.argv[1]
    why = h.skip_reason(("redis-server", "redis-benchmark", "tcpdump"),
                        "capturing on lo needs root")
    if why:
        print("skipped: " + why)
        return SKIP

    work = tempfile.mkdtemp(prefix="bm_redis_p99_")
    server = None
    try:
        try:
            server, port = h.start_redis_on_free_port(work)
        except RuntimeError as e:
            print(e, file=sys.stderr)
            return 1
        c = Conn(port)
        c.call("DEL", "big")
        for i in range(0, 600, 100):
            c.call("RPUSH", "big", *["element-%d" % j for j in range(i, i + 100)])
        c.close()

        total = in_band = 0
        for name, drive in WORKLOADS:
            for _ in range(3):
                try:
                    got = record(replay, port, work, drive)
                except NoCapture as e:
                    print("skipped: tcpdump cannot capture on lo: %s" % e)
                    return SKIP
                if got is not None:
                    break
            else:
                check(False, "%s: every capture dropped packets" % name)
                continue
            pcap, lines = got
            r = subprocess.run([replay, "--binding", "127.0.0.1:%d" % port, pcap],
                               capture_output=True, text=True, errors="replace", timeout=120)
            check(r.returncode == 0, "replay: exit code %d: %s" % (r.returncode, r.stderr))
            rows = [(row[1], row[2], int(row[3])) for row in csv.reader(io.StringIO(r.stdout))]
            samples = collections.defaultdict(dict)
            for line in lines.splitlines():
                sec, pname, _, value = line.split(",")
                samples[int(sec)][pname] = float(value)
            fams = family_seconds(samples, rows)
            good = 0
            his = []
            for fam, sec, durations, p99 in fams:
                lo, hi = ranks(durations, p99)
                his.append(hi)
                ok = lo <= HIGH and hi >= LOW
                if os.environ.get("P99_DEBUG"):
                    print("  %s %d: %d commands, p99 %.0f ns, rank %.4f-%.4f" % (fam, sec, len(durations), p99, lo, hi))
                good += ok
                if fam == "host.totals.queries":
                    check(ok, "%s: host totals in second %d: p99 %.0f ns has rank %.4f-%.4f"
                          % (name, sec, p99, lo, hi))
            total += len(fams)
            in_band += good
            print("%s: %d commands, %d family-seconds of %d or more, %d in the band (%.0f%%), "
                  "median rank %.4f" % (name, len(rows), len(fams), MIN_COMMANDS, good,
                                        100.0 * good / max(len(fams), 1),
                                        statistics.median(his) if his else 0))
            check(len(fams) > 0, "%s: no family-second of %d commands" % (name, MIN_COMMANDS))
        check(in_band >= 0.95 * total, "%d of %d family-seconds in the band" % (in_band, total))
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        if os.environ.get("KEEP_ROAD"):
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
