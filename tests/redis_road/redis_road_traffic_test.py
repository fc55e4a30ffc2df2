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
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
NETNS_PORT = 6391


def log(*a):
    print(*a, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cli(port, *args):
    r = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port)] + list(args),
                       capture_output=True, text=True, timeout=30)
    return r.stdout


def commandstats(port):
    calls = collections.Counter()
    for line in cli(port, "info", "commandstats").splitlines():
        m = re.match(r"cmdstat_([^:|]+)(?:\|[^:]+)?:calls=(\d+)", line)
        if m:
            calls[m.group(1)] += int(m.group(2))
    # The INFO that read the counts is not in them, but it is in the recording.
    calls["info"] += 1
    return calls


def start_server(port, work):
    server = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--dir", work],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        m = re.search(r"process_id:(\d+)", cli(port, "info", "server"))
        if m:
            if int(m.group(1)) != server.pid:
                server.terminate()
                raise RuntimeError(f"redis-server on port {port} is not ours")
            return server
        time.sleep(0.05)
    server.terminate()
    raise RuntimeError("redis-server did not start")


def record(port, pcap, traffic):
    """Records `traffic()` on lo; answers (commandstats, kernel drops)."""
    cmd = ["tcpdump", "-i", "lo", "-n", "--immediate-mode", "-s", "0", "-B", "262144",
           "-w", pcap, f"tcp port {port}"]
    # The recorder keeps up with the benchmark only when it is scheduled first.
    if os.geteuid() == 0 and shutil.which("chrt"):
        cmd = ["chrt", "-f", "50"] + cmd
    dump = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = dump.stderr.readline()
    if "listening" not in line:
        dump.kill()
        dump.wait()
        raise RuntimeError(f"tcpdump cannot capture on lo: {line.strip()}")
    try:
        cli(port, "config", "resetstat")
        traffic()
        stats = commandstats(port)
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
    m = re.search(r"(\d+) packets? dropped by kernel", tail)
    drops = int(m.group(1)) if m else -1
    return stats, drops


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


def resp(*args):
    out = [f"*{len(args)}\r\n".encode()]
    for a in args:
        b = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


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


def run_pipe(replay, work):
    port = free_port()
    server = start_server(port, work)
    try:
        data = os.path.join(work, "commands.resp")
        with open(data, "wb") as f:
            f.write(pipe_commands(100000))

        def traffic():
            with open(data, "rb") as f:
                subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), "--pipe"],
                               stdin=f, check=True, capture_output=True, timeout=120)

        pcap = os.path.join(work, "pipe.pcap")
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


def run_netns(replay, work):
    # Inside the namespace this process made for itself (see main).
    for args in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "mtu", "1500"]):
        subprocess.run(args, check=True)
    # Older kernels refuse these; the run then has fewer, larger segments.
    subprocess.run(["ip", "link", "set", "lo", "gso_max_segs", "1", "gso_max_size", "1500"],
                   stderr=subprocess.DEVNULL)
    server = start_server(NETNS_PORT, work)
    try:
        def traffic():
            subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(NETNS_PORT), "-q",
                            "-P", "16", "-d", "3000", "-t", "set,get,lpush", "-n", "20000"],
                           check=True, capture_output=True, timeout=240)

        pcap = os.path.join(work, "netns.pcap")
        for attempt in range(4):
            stats, drops = record(NETNS_PORT, pcap, traffic)
            if drops == 0:
                break
            log(f"attempt {attempt + 1}: tcpdump dropped {drops}")
        else:
            return 1
        log(f"commandstats: {dict(stats)}")
        return check_replays(replay, NETNS_PORT, pcap, stats)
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
    port = free_port()
    server = start_server(port, work)
    proc = None
    try:
        with open(out_path, "w") as out:
            proc = subprocess.Popen(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", agent,
                 "--binding", f"127.0.0.1:{port}", "--capture-mode", "sync", "--pcap-helper",
                 helper], stdout=out, stderr=subprocess.PIPE, text=True)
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
            subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-q",
                            "-t", "set,get,lpush"] + extra,
                           check=True, capture_output=True, timeout=120)
        stats = commandstats(port)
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
    for tool in tools:
        if shutil.which(tool) is None:
            log(f"skipped: {tool} not installed")
            return SKIP
    if os.geteuid() != 0:
        log("skipped: capturing needs root")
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
        if what == "pipe":
            failures = run_pipe(replay, work)
        elif what == "helper":
            failures = run_helper(replay, sys.argv[3], work)
        else:
            failures = run_netns(replay, work)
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
