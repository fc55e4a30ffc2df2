#!/usr/bin/env python3
"""Busy real traffic through the capture road, checked command by command.

Two runs, each recorded by tcpdump (lossless: started with --immediate-mode, a large buffer, and
stopped only once the recording has stopped growing; a recording with a kernel drop is made
again, up to four times) and replayed by pipeline-replay in the sync, auto and async capture
modes; every replay must give, verb by verb, exactly the calls INFO commandstats counted:

  pipe   redis-cli --pipe with 100,000 mixed commands (small and multi-segment values, pipelined
         as fast as the server answers) against a redis-server of our own on a free lo port;
  netns  redis-benchmark -P 16 -d 3000 -t set,get,lpush -n 20000 against a redis-server in a
         network namespace whose lo has MTU 1500 and no segmentation offload, where the server
         answers while commands arrive, the receiver drops and the sender resends, and the
         capture of a multi-CPU loopback reorders segments.

  helper pipeline-replay --pcap-helper run as nobody (setpriv), capturing through bm-dump
         installed as the README says (root:nogroup, mode 0750, cap_net_raw+ep), while
         redis-benchmark drives a redis-server on lo, pipelined and not; SIGTERM to the helper
         ends the capture, the helper's outcome "<nil>" is logged and its counters show no drop.

Exit code 77 (skipped) when not root or a tool is missing.

Usage: redis_road_traffic_test.py pipe|netns PIPELINE_REPLAY
       redis_road_traffic_test.py helper PIPELINE_REPLAY BM_DUMP
"""

import collections
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "lib"))
from bm_harness import (NOBODY, SKIP, NoCapture, bench, cli, commandstats,  # noqa: E402
                        free_port, kernel_drops, resp, skip_reason, start_redis,
                        start_redis_on_free_port, tcpdump_lo)

NETNS_PORT = 6391


def log(*a):
    print(*a, flush=True)


def captured_stats(port):
    """INFO commandstats as a capture of the traffic counts it."""
    stats = commandstats(port)
    # The INFO that read the counts is not in them, but it is in the recording.
    stats["info"] += 1
    return stats


def record(port, pcap, traffic):
    """Records `traffic()` on lo; answers (commandstats, kernel drops)."""
    # The recorder keeps up with the benchmark only when it is scheduled first.
    first = ["chrt", "-f", "50"] if os.geteuid() == 0 and shutil.which("chrt") else []
    try:
        dump = tcpdump_lo(pcap, port, packet_buffered=False, prefix=first)
    except NoCapture as e:
        raise RuntimeError(f"tcpdump cannot capture on lo: {e}")
    try:
        cli(port, "config", "resetstat")
        traffic()
        stats = captured_stats(port)
        # Everything is written once the recording stops growing.
        size = -1
        while True:
            time.sleep(1)
            now = os.path.getsize(pcap)
            if now == size:
                break
            size = now
    finally:
        dump.send_signal(signal.SIGINT)
        _, tail = dump.communicate(timeout=30)
    return stats, kernel_drops(tail)


def replay_counts(replay, port, pcap, mode):
    r = subprocess.run([replay, "--binding", f"127.0.0.1:{port}", "--capture-mode", mode, pcap],
                       capture_output=True, text=True, errors="replace", timeout=300)
    if r.returncode != 0:
        raise RuntimeError(f"{mode}: exit code {r.returncode}: {r.stderr}")
    counts = collections.Counter(line.split(",", 2)[1] for line in r.stdout.splitlines())
    log(f"{mode}: {r.stderr.strip()}")
    return counts


def check_replays(replay, port, pcap, stats):
    failures = 0
    for mode in ("sync", "auto", "async"):
        counts = replay_counts(replay, port, pcap, mode)
        for verb in sorted(set(stats) | set(counts)):
            if counts[verb] != stats[verb]:
                log(f"FAIL {mode}: {verb}: {counts[verb]} events, commandstats {stats[verb]}")
                failures += 1
    return failures


def pipe_commands(n):
    """n mixed commands; a few values span many segments."""
    rnd = random.Random(18)
    out = []
    for i in range(n):
        k = f"k:{rnd.randrange(5000)}"
        r = rnd.random()
        if r < 0.3:
            size = 20000 if rnd.random() < 0.01 else rnd.choice((1, 10, 100, 1500, 4000))
            out.append(resp("SET", k, b"v" * size))
        elif r < 0.5:
            out.append(resp("GET", k))
        elif r < 0.6:
            out.append(resp("INCR", f"n:{i % 100}"))
        elif r < 0.7:
            out.append(resp("LPUSH", f"l:{i % 50}", b"x" * rnd.choice((3, 300, 3000))))
        elif r < 0.78:
            out.append(resp("SADD", f"s:{i % 50}", i))
        elif r < 0.86:
            out.append(resp("HSET", f"h:{i % 50}", f"f{i % 7}", i))
        elif r < 0.93:
            out.append(resp("PING"))
        else:
            out.append(resp("DEL", k))
    return b"".join(out)


def pipe_case(work):
    """redis-cli --pipe with 100,000 mixed commands on a free lo port."""
    port = free_port()
    data = os.path.join(work, "commands.resp")
    with open(data, "wb") as f:
        f.write(pipe_commands(100000))

    def traffic():
        with open(data, "rb") as f:
            subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), "--pipe"],
                           stdin=f, check=True, capture_output=True, timeout=120)
    return port, traffic


def netns_case(work):
    """Pipelined redis-benchmark inside the network namespace this process made for itself (see
    main), whose lo has MTU 1500 and no segmentation offload."""
    for args in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "mtu", "1500"]):
        subprocess.run(args, check=True)
    # Older kernels refuse these; the run then has fewer, larger segments.
    subprocess.run(["ip", "link", "set", "lo", "gso_max_segs", "1", "gso_max_size", "1500"],
                   stderr=subprocess.DEVNULL)

    def traffic():
        bench(NETNS_PORT, "-P", "16", "-d", "3000", "-t", "set,get,lpush", "-n", "20000",
              timeout=240)
    return NETNS_PORT, traffic


# name -> setup(work) answering (port, traffic); each recorded and replayed alike.
RECORDED = {"pipe": pipe_case, "netns": netns_case}


def run_recorded(replay, work, name):
    port, traffic = RECORDED[name](work)
    server = start_redis(port, work)
    try:
        pcap = os.path.join(work, name + ".pcap")
        for attempt in range(4):
            stats, drops = record(port, pcap, traffic)
            if drops == 0:
                break
            log(f"attempt {attempt + 1}: tcpdump dropped {drops}")
        else:
            return 1
        log(f"commandstats: {dict(stats)}")
        return check_replays(replay, port, pcap, stats)
    finally:
        server.terminate()
        server.wait(timeout=10)


def run_helper(replay, bm_dump, work):
    # Installed as the README says, in a directory nobody may traverse; pipeline-replay beside it.
    os.chmod(work, 0o755)
    helper = os.path.join(work, "bm-dump")
    agent = os.path.join(work, "pipeline-replay")
    shutil.copy(bm_dump, helper)
    shutil.copy(replay, agent)
    os.chown(helper, 0, 65534)
    os.chmod(helper, 0o750)
    os.chmod(agent, 0o755)
    subprocess.run(["setcap", "cap_net_raw+ep", helper], check=True)
    out_path = os.path.join(work, "events.csv")
    server, port = start_redis_on_free_port(work)
    proc = None
    try:
        with open(out_path, "w") as out:
            proc = subprocess.Popen(
                NOBODY + [agent, "--binding", f"127.0.0.1:{port}", "--capture-mode", "sync",
                          "--pcap-helper", helper], stdout=out, stderr=subprocess.PIPE, text=True)
        err = []
        line = proc.stderr.readline()
        while line and "listening on" not in line:
            err.append(line)
            line = proc.stderr.readline()
        if "listening on helper" not in line:
            proc.wait(timeout=30)
            log(f"FAIL: the helper capture did not start: {''.join(err)}{proc.stderr.read()}")
            return 1
        cli(port, "config", "resetstat")
        for extra in (["-P", "1", "-n", "3000"], ["-P", "16", "-n", "20000"]):
            bench(port, "-t", "set,get,lpush", *extra)
        stats = captured_stats(port)
        # The helper hands frames over at least every 100 ms.
        time.sleep(2)
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            children = [int(p) for p in f.read().split()]
        if len(children) != 1:
            log(f"FAIL: pipeline-replay has children {children}, not the one helper")
            return 1
        os.kill(children[0], signal.SIGTERM)
        _, tail = proc.communicate(timeout=60)
        rc = proc.returncode
        proc = None
        failures = 0
        if rc != 0:
            log(f"FAIL: exit code {rc}: {tail}")
            failures += 1
        if "bm-dump finished with exit code: <nil>\n" not in tail:
            log(f"FAIL: no helper outcome <nil> in: {tail}")
            failures += 1
        m = re.search(r"bm-dump: (\d+) packets received, (\d+) dropped, (\d+) dropped by the "
                      r"interface", tail)
        if m is None or int(m.group(1)) == 0 or m.group(2) != "0" or m.group(3) != "0":
            log(f"FAIL: helper counters: {tail}")
            failures += 1
        log(tail.strip())
        counts = collections.Counter()
        with open(out_path) as f:
            for row in f:
                counts[row.split(",", 2)[1]] += 1
        for verb in sorted(set(stats) | set(counts)):
            if counts[verb] != stats[verb]:
                log(f"FAIL helper: {verb}: {counts[verb]} events, commandstats {stats[verb]}")
                failures += 1
        return failures
    finally:
        if proc is not None:
            proc.kill()
            proc.wait(timeout=10)
        server.terminate()
        server.wait(timeout=10)


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    want = 4 if what == "helper" else 3
    if len(sys.argv) != want or what not in ("pipe", "netns", "netns-inside", "helper"):
        print(__doc__, file=sys.stderr)
        return 2
    replay = sys.argv[2]
    tools = ["redis-server", "redis-cli", "redis-benchmark", "tcpdump"]
    if what == "netns":
        tools += ["unshare", "ip"]
    if what == "helper":
        tools = ["redis-server", "redis-cli", "redis-benchmark", "setpriv", "setcap"]
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"  # setcap, ip
    why = skip_reason(tools, "capturing needs root")
    if why:
        log("skipped: " + why)
        return SKIP
    if what == "netns":
        # The whole run inside a network namespace of its own, gone with the process.
        r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__),
                            "netns-inside", replay])
        return r.returncode
    # Large recordings go to memory when there is a memory file system.
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="bm_road_traffic_", dir=base)
    try:
        if what == "helper":
            failures = run_helper(replay, sys.argv[3], work)
        else:
            failures = run_recorded(replay, work, what.removesuffix("-inside"))
    except RuntimeError as e:
        log(f"FAIL: {e}")
        failures = 1
    finally:
        if os.environ.get("KEEP_ROAD"):
            log("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        log(f"{failures} failures")
        return 1
    log("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
