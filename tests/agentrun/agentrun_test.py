#!/usr/bin/env python3
"""The agent's run and orderly shutdown, black-box: the start-up program in its run mode
(CHILD_RUN=1) against real peers.

Usage: agentrun_test.py CHILD TEST_AGGREGATOR GOBPEER PIPELINE_REPLAY

A redis-server of our own on a free loopback port (checked to be ours) is recorded with

    tcpdump -i lo -s 0 -U -n --immediate-mode -w road.pcap tcp port PORT

while redis-benchmark -n 20000 -c 4 -P 8 -t set,get,incr,lpush and a few redis-cli commands
drive it. The child then runs over the recording with the fake hosted API (tests/fakes/fake_api.py,
HTTPS, certificates made by openssl here, trusted through SSL_CERT_FILE), the test aggregator on
the Unix socket {run-dir}/brindlemoor/bm-aggregator/ipc.frame and the Go peer listening on
{run-dir}/bm-redis-metrics_42/ipc. Further cases: dry-run, the instance lock (flock(1)), no
matching capture device, no device listed at all (a network namespace whose lo is down), slow
analytics over the recording, a server in a network namespace named as a container's
(HN=...@(...)), an unopenable query log, a query log flushed by SIGTERM, the shutdown
guard, and two live devices with a failed IPv6 filter (lo and a dummy interface in a private
network namespace).

Needs root (tcpdump, ip netns); exit code 77 otherwise or when a tool is missing.
"""
import collections
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
from bm_harness import (CONFIG_PATH, HOST_ID, SKIP, Aggregator, FakeApi,  # noqa: E402
                        NoCapture, bench, child_env, cli, commandstats, free_port, in_order,
                        kernel_drops, sh, skip_reason, start_redis_on_free_port,
                        tcpdump_lo)

TOKEN = "agentrun-token-" + os.urandom(4).hex()

failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL:", what, str(detail)[:3000], file=sys.stderr)


class Rig:
    def __init__(self, child, work, api, port):
        self.child = child
        self.work = work
        self.api = api
        self.port = port
        self.runs = 0

    def start(self, args, env=None, wrap=None, run_dir=None):
        """Starts the child in run mode; answers (process, stderr path, run dir)."""
        self.runs += 1
        d = os.path.join(self.work, "run%d" % self.runs)
        os.makedirs(d)
        with open(os.path.join(d, "none.conf"), "w") as f:
            f.write("{}")
        run_dir = run_dir or os.path.join(d, "run")
        os.makedirs(run_dir, exist_ok=True)
        argv = [self.child, "-host-id=" + HOST_ID, "-api-token=" + TOKEN, "-api-uri=" + self.api.uri,
                "-log-type=stderr", "-binding=127.0.0.1:%d" % self.port, "-run-dir=" + run_dir,
                "-lock-dir=" + os.path.join(d, "lock"), "-config-file=" + os.path.join(d, "none.conf")]
        argv += args
        e = child_env(self.api.ca, sanitizers=True, CHILD_RUN="1")
        e.update(env or {})
        err = os.path.join(d, "stderr")
        with open(err, "w") as f:
            p = subprocess.Popen((wrap or []) + argv, env=e, stdout=subprocess.DEVNULL, stderr=f)
        return p, err, run_dir

    def run(self, args, env=None, timeout=120, **kw):
        p, err, run_dir = self.start(args, env=env, **kw)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = "timeout"
        with open(err, errors="replace") as f:
            return rc, f.read(), run_dir


def aggregator(binary, run_dir):
    """The test aggregator on the agent's default socket under run_dir."""
    return Aggregator(binary, unix=os.path.join(run_dir, "brindlemoor", "bm-aggregator",
                                                "ipc.frame"))


def record_traffic(work, port):
    pcap = os.path.join(work, "road.pcap")
    try:
        dump = tcpdump_lo(pcap, port)
    except NoCapture:
        return None, None, None
    cli(port, "config", "resetstat")
    cli(port, "set", "user:1", "x")
    cli(port, "get", "user:1")
    cli(port, "hset", "h", "f", "v")
    bench(port, "-n", "20000", "-c", "4", "-P", "8", "-t", "set,get,incr,lpush")
    stats = commandstats(port)
    stats["info"] += 1  # the INFO that read the counts is in the capture, not in them
    time.sleep(0.3)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=10)
    return pcap, stats, kernel_drops(dump.stderr.read()) == 0


def check_totals(what, pts, stats, replay_events, log=""):
    """The aggregator's per-verb totals against commandstats, and its last running total of
    events against pipeline-replay's count over the same file."""
    verbs = collections.Counter()
    last_tput = None
    for name, value, ts in sorted(pts, key=lambda p: p[2]):
        m = re.fullmatch(r"host\.verbs\.([^.]+)\.tput", name)
        if m:
            verbs[m.group(1)] += value
        if name == "agents.bm_redis_query.queries.tput":
            last_tput = value
    for verb in ("set", "get", "incr", "lpush", "hset"):
        check(verbs[verb] == stats[verb], "%s: %s %s, commandstats %s"
              % (what, verb, verbs[verb], stats[verb]))
    check(last_tput == replay_events, "%s: queries.tput %s, pipeline-replay %s events"
          % (what, last_tput, replay_events), log[-2000:])


def full_run(rig, tools, pcap, stats, replay_events, replay_digests):
    work = os.path.join(rig.work, "full")
    run_dir = os.path.join(work, "run")
    agg = aggregator(tools["agg"], run_dir)
    ipc_dir = os.path.join(run_dir, "bm-redis-metrics_" + HOST_ID)
    os.makedirs(ipc_dir)
    peer_out = tempfile.TemporaryFile("w+")
    peer = subprocess.Popen([tools["gobpeer"], "listen", os.path.join(ipc_dir, "ipc")],
                            stdout=peer_out, stderr=subprocess.DEVNULL, text=True)
    time.sleep(0.3)
    qlog = os.path.join(work, "queries.csv")
    rig.api.clear()
    # A capture file is read far faster than it was recorded, so the sample-selection task falls
    # behind on the benchmark's burst; by default its fan-out output then drops events, and with
    # them digests. The exact counts below need the fan-out to wait.
    rc, log, _ = rig.run(["-dump-file=" + pcap, "-query-log=" + qlog, "-sample-rate-limit=1000",
                          "-block-fanout"], run_dir=run_dir)
    check(rc == 0, "full run: exit code %s" % rc, log[-3000:])
    start = ("du-derur-uvadu version 1.8.429 (auto/1) on host 42 starting, binding to "
             "127.0.0.1:%d (IPv6 auto->disabled) maxConn=8000 maxDigestSlots=20000, sending to "
             "[%s/brindlemoor/bm-aggregator/ipc.frame 127.0.0.1:8034] and %s"
             % (rig.port, run_dir, rig.api.uri))
    check(in_order(log, [start, "creating du-derur-uvadu sniffer agent for file: " + pcap,
                         "du-derur-uvadu version 1.8.429 exiting main"]),
          "full run: the start line, the capture line and the exit line in order", log[-4000:])
    check("PANIC" not in log and "[respawner]" not in log, "full run: a panic", log[-3000:])

    check_totals("aggregator", agg.final_points(), stats, replay_events)

    recs = rig.api.records()
    paths = [(r["method"], r["path"]) for r in recs]
    checkins = [r for r in recs if r["path"].endswith("/checkin")]
    check(len(checkins) >= 1, "full run: no check-in", paths)
    events = [r.get("json") or {} for r in recs if r["path"] == "/api/v2/events"]
    check(any(e.get("type") == "Agent Startup" or e.get("Type") == "Agent Startup"
              for e in events), "full run: no Agent Startup event", events)
    reports = [r.get("json") for r in recs if "/config/current" in r["path"]]
    check(len(reports) == 1, "full run: one configuration report", paths)
    if reports:
        elems = (reports[0] or {}).get("Elems") or {}
        tok = elems.get("api-token")
        check(tok is not None and tok.get("value", "x") is None and tok.get("sensitive") is True,
              "full run: api-token in the configuration report", tok)
    sent = set()
    for r in recs:
        if r["method"] == "PUT" and r["path"] == "/api/v2/queries":
            for q in r.get("json") or []:
                sent.add(str(q.get("id", q.get("Id"))))
    check(len(sent) == replay_digests, "full run: %d digests sent, %d distinct in the recording"
          % (len(sent), replay_digests))
    for r in checkins:
        text = json.dumps(r.get("json"))
        check('"Pcap"' not in text, "full run: a Pcap item in a check-in", text[:500])

    peer.terminate()
    peer.wait(timeout=10)
    peer_out.seek(0)
    samples = [line for line in peer_out.read().splitlines() if '"sample"' in line]
    check(len(samples) > 0, "full run: the Go peer decoded no sample")

    if not os.path.exists(qlog):
        check(False, "query log: not written")
        return
    st = os.stat(qlog)
    check(stat.S_IMODE(st.st_mode) == 0o640, "query log mode %o" % stat.S_IMODE(st.st_mode))
    with open(qlog, errors="replace") as f:
        rows = [line for line in f.read().splitlines() if line]
    check(len(rows) == replay_digests, "query log: %d records, %d distinct digests"
          % (len(rows), replay_digests))


def dry_run(rig, tools, pcap):
    work = os.path.join(rig.work, "dry")
    run_dir = os.path.join(work, "run")
    agg = aggregator(tools["agg"], run_dir)
    ipc = os.path.join(run_dir, "bm-redis-metrics_" + HOST_ID, "ipc")
    os.makedirs(os.path.dirname(ipc))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(ipc)
    listener.listen(4)
    listener.setblocking(False)
    rig.api.clear()
    rc, log, _ = rig.run(["-dump-file=" + pcap, "-dry-run"], run_dir=run_dir)
    check(rc == 0, "dry run: exit code %s" % rc, log[-3000:])
    paths = [(r["method"], r["path"]) for r in rig.api.records()]
    check(paths == [("GET", CONFIG_PATH)], "dry run: API requests", paths)
    check(agg.final_points() == [], "dry run: the aggregator received points")
    try:
        listener.accept()
        check(False, "dry run: the metrics agent's socket got a connection")
    except BlockingIOError:
        pass
    listener.close()


def lock_cases(rig):
    d = os.path.join(rig.work, "lockdir")
    os.makedirs(d)
    holder = subprocess.Popen(["flock", "-n", os.path.join(d, "du-derur-uvadu_42"), "sleep", "60"])
    time.sleep(0.3)
    try:
        rc, log, _ = rig.run(["-lock-dir=" + d, "-dump-file=/nonexistent.pcap", "-dry-run"])
        check(rc == 5, "lock held: exit code %s" % rc, log[-2000:])
        check(re.search(r"another instance appears to be running\n.*resource temporarily "
                        r"unavailable", log) is not None, "lock held: the two lines", log[-2000:])
        rc, log, _ = rig.run(["-lock-dir=" + d, "-capture-device=nosuchdev0", "-dry-run"],
                             env={"__BM_SUPERVISOR": "1"})
        check(rc == 0 and "another instance" not in log, "supervisor child: runs (%s)" % rc,
              log[-2000:])
    finally:
        holder.kill()
        holder.wait()


def no_device(rig):
    rc, log, _ = rig.run(["-capture-device=nosuchdev0", "-dry-run"], timeout=30)
    check(rc == 0, "no device, dry-run: exit code %s" % rc, log[-2000:])
    check(in_order(log, ["No capture device matched binding=127.0.0.1:%d" % rig.port,
                         "du-derur-uvadu version 1.8.429 exiting main"]),
          "no device, dry-run: the lines", log[-2000:])
    p, err, _ = rig.start(["-capture-device=nosuchdev0"])
    time.sleep(5)
    check(p.poll() is None, "no device: ended before 5 s")
    p.send_signal(signal.SIGTERM)
    rc = p.wait(timeout=15)
    check(rc == 0, "no device: SIGTERM exit code %s" % rc, open(err).read()[-2000:])


def no_device_listed(rig, tools):
    """A listing with no device at all ("any" where the only interface, lo, is down) is no
    usable device either: the line, the minute's pause outside dry-run, then the orderly end."""
    ns = "bmagentnodev%d" % os.getpid()
    try:
        sh("ip", "netns", "add", ns)
    except subprocess.CalledProcessError:
        print("no device listed: skipped (no ip netns)")
        return
    try:
        wrap = ["ip", "netns", "exec", ns]
        line = "No capture device matched binding=127.0.0.1:%d" % rig.port
        exit_line = "du-derur-uvadu version 1.8.429 exiting main"
        # The fake API is not reachable from inside the namespace: no fetch.
        base = ["-capture-device=any", "-fetch-config=false"]
        rc, log, _ = rig.run(base + ["-dry-run"], wrap=wrap, timeout=30)
        check(rc == 0 and in_order(log, ["Capture devices (0) can be: []", line, exit_line]),
              "no device listed, dry-run: exit code %s and the lines" % rc, log[-2000:])
        check("test back-off" not in log, "no device listed, dry-run: no pause", log[-2000:])
        # Outside dry-run the pause is asked for (the test's pause only writes its length).
        run_dir = os.path.join(rig.work, "nodev-run")
        agg = aggregator(tools["agg"], run_dir)
        rc, log, _ = rig.run(base, env={"CHILD_BACKOFF_LOG": "1"}, wrap=wrap, run_dir=run_dir,
                             timeout=30)
        agg.final_points()
        check(rc == 0 and in_order(log, [line, "test back-off 60s", exit_line]),
              "no device listed: exit code %s, the line, the pause and the end" % rc, log[-2000:])
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def slow_analytics(rig, tools, pcap, stats, replay_events):
    """A capture file read faster than the analytics keep up: every event still reaches the
    aggregator, whatever the machine's speed. The metrics task's input stops for 2.5 s when 2000
    events are left, which the queues hold: the capture is over, and the counts are behind, long
    before the analytics are done."""
    run_dir = os.path.join(rig.work, "slow-run")
    agg = aggregator(tools["agg"], run_dir)
    rc, log, _ = rig.run(["-dump-file=" + pcap, "-block-fanout"],
                         env={"CHILD_ANALYTICS_PAUSE": "%d,2500" % (replay_events - 2000)},
                         run_dir=run_dir)
    check(rc == 0, "slow analytics: exit code %s" % rc, log[-3000:])
    check_totals("slow analytics", agg.final_points(), stats, replay_events, log)


def kill_netns_processes(ns):
    """SIGKILL to every process in network namespace `ns`; one that has ended meanwhile is
    passed over, so that the namespace is still deleted after it."""
    for pid in subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                              text=True).stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


def container(rig, tools):
    """A redis-server in a network namespace of its own, named by its HOSTNAME as a container's
    server is (with --set-proc-title no, so that its environment stays readable): the agent finds
    it by the HN=...@(...) binding, joins its namespace, reports its traffic, and ends with exit
    code 0 between 10 and 15 s after the server is gone. Both run in a private process-id
    namespace whose process 1 (a shell) is readable, as a host's process 1 is to an agent on it."""
    if shutil.which("unshare") is None:
        print("container: skipped (no unshare)")
        return
    ns = "bmagentct%d" % os.getpid()
    try:
        sh("ip", "netns", "add", ns)
    except subprocess.CalledProcessError:
        print("container: skipped (no ip netns)")
        return
    p = None
    try:
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        name = os.urandom(6).hex()
        port = free_port()
        inside = ["ip", "netns", "exec", ns]
        d = os.path.join(rig.work, "ct-redis")
        os.makedirs(d)
        server = " ".join(inside + ["env", "HOSTNAME=" + name, "redis-server", "--port",
                                    str(port), "--bind", "127.0.0.1", "--save", "''",
                                    "--appendonly", "no", "--set-proc-title", "no", "--dir", d])
        ping = " ".join(inside + ["redis-cli", "-h", "127.0.0.1", "-p", str(port), "ping"])
        # The agent looks for the server once, at start: it starts when the server answers.
        script = (server + " >/dev/null 2>&1 & i=0; until " + ping + " >/dev/null 2>&1 || "
                  "[ $i -ge 400 ]; do i=$((i+1)); sleep 0.05; done; \"$@\"; exit $?")
        wrap = ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script, "sh"]

        def ct_cli(*args):
            return subprocess.run(inside + ["redis-cli", "-h", "127.0.0.1", "-p", str(port)] +
                                  list(args), capture_output=True, text=True, timeout=30).stdout
        run_dir = os.path.join(rig.work, "ct-run")
        agg = aggregator(tools["agg"], run_dir)
        p, err, _ = rig.start(["-binding=HN=%s@(127.0.0.1:%d)" % (name, port)], run_dir=run_dir,
                              wrap=wrap)
        for _ in range(100):
            if "Applying filter" in open(err, errors="replace").read() or p.poll() is not None:
                break
            time.sleep(0.1)
        m = re.search(r"process_id:(\d+)", ct_cli("info", "server"))
        check(m is not None, "container: redis-server answers", open(err).read()[-2000:])
        if m is None:
            return
        time.sleep(1)
        for i in range(30):
            ct_cli("set", "ctkey%d" % i, "v")
        sets = int(re.search(r"cmdstat_set:calls=(\d+)", ct_cli("info", "commandstats")).group(1))
        time.sleep(2.5)  # the next flushes reach the aggregator
        kill_netns_processes(ns)
        t0 = time.time()
        try:
            rc = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = "timeout"
        took = time.time() - t0
        log = open(err, errors="replace").read()
        pts = agg.final_points()
        got = sum(v for n, v, _ in pts if n == "host.verbs.set.tput")
        inner = m.group(1)
        check(("Joined net namespace of PID %s" % inner) in log,
              "container: the agent joined the server's namespace", log[-3000:])
        check(got == sets, "container: set %s at the aggregator, commandstats %s" % (got, sets),
              log[-3000:])
        check(rc == 0 and 10 <= took <= 15.5,
              "container: exit %s %.1f s after the server was killed" % (rc, took), log[-3000:])
        check(("PID %s disappeared, exiting in 10 seconds" % inner) in log,
              "container: the watchdog's line", log[-2000:])
    finally:
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
        kill_netns_processes(ns)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def query_log_cases(rig, pcap, replay_digests):
    bad = os.path.join(rig.work, "missing-dir", "q.csv")
    rc, log, _ = rig.run(["-dump-file=" + pcap, "-dry-run", "-query-log=" + bad])
    check(rc == 0, "unopenable query log: exit code %s" % rc, log[-2000:])
    check(re.search(r"\[WARN\].*couldn't open %s to log queries" % re.escape(bad), log)
          is not None, "unopenable query log: the WARN line", log[-2000:])
    check("PANIC" not in log and "[respawner]" not in log, "unopenable query log: a panic")

    # Live on lo: the records reach the file by the exit flush of SIGTERM.
    # Digests are offered (and logged) only outside dry-run: the agent gets an aggregator.
    q = os.path.join(rig.work, "sig.csv")
    run_dir = os.path.join(rig.work, "sig-run")
    agg = aggregator(rig.tools["agg"], run_dir)
    p, err, _ = rig.start(["-capture-device=lo", "-query-log=" + q,
                           "-query-log-buffer-size=1000000"], run_dir=run_dir)
    time.sleep(3)
    for i in range(20):
        cli(rig.port, "set", "sigkey%d" % i, "v")
        cli(rig.port, "get", "sigkey%d" % i)
        cli(rig.port, "hget", "h%d" % i, "f")
    time.sleep(0.3)
    p.send_signal(signal.SIGTERM)
    rc = p.wait(timeout=15)
    agg.final_points()
    log = open(err, errors="replace").read()
    check(rc == 0, "query log and SIGTERM: exit code %s" % rc, log[-2000:])
    check(re.search(r"du-derur-uvadu version 1\.8\.429 exiting on \S+", log) is not None,
          "query log and SIGTERM: the summary line", log[-2000:])
    with open(q, errors="replace") as f:
        rows = [r for r in f.read().splitlines() if r]
    ids = [r.split(",")[1] for r in rows if r.count(",") >= 3]
    check(len(ids) >= 3 and len(set(ids)) == len(ids) and "sigkey" in "".join(rows),
          "query log and SIGTERM: one record per digest of the traffic", rows)


def guard_cases(rig, pcap):
    rc, log, _ = rig.run(["-dump-file=" + pcap, "-dry-run"],
                         env={"CHILD_STUCK_SUBSCRIPTION": "stuckTask"}, timeout=60)
    check(rc == 0, "guard, stuck subscription: exit code %s" % rc, log[-2000:])
    check("du-derur-uvadu version 1.8.429 exiting main. Some tickers didn't exit: [stuckTask]"
          in log, "guard, stuck subscription: the line", log[-2000:])
    run_dir = os.path.join(rig.work, "guard-run")
    rc, log, _ = rig.run(["-dump-file=" + pcap], env={"CHILD_AGG_NEVER_QUITS": "1"},
                         run_dir=run_dir, timeout=60)
    check(rc == 0, "guard, aggregator sender: exit code %s" % rc, log[-2000:])
    check("du-derur-uvadu version 1.8.429 exiting main. SendToAggregator didn't exit." in log,
          "guard, aggregator sender: the line", log[-2000:])


def two_devices(rig, tools):
    """lo and a dummy interface inside a private network namespace."""
    ns = "bmagentrun%d" % os.getpid()
    try:
        sh("ip", "netns", "add", ns)
    except subprocess.CalledProcessError:
        print("two devices: skipped (no ip netns)")
        return
    try:
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        # A dummy interface; a veth pair (peer without addresses) where the kernel has no dummy.
        if subprocess.run(["ip", "-n", ns, "link", "add", "bmdum0", "type", "dummy"],
                          capture_output=True).returncode != 0:
            sh("ip", "-n", ns, "link", "add", "bmdum0", "type", "veth", "peer", "name", "bmdum1")
            sh("ip", "-n", ns, "link", "set", "bmdum1", "up")
        sh("ip", "-n", ns, "addr", "add", "10.77.0.1/24", "dev", "bmdum0")
        sh("ip", "-n", ns, "link", "set", "bmdum0", "up")
        wrap = ["ip", "netns", "exec", ns]
        t0 = time.time()
        # The fake API is not reachable from inside the namespace: no fetch, dry-run.
        p, err, _ = rig.start(["-binding=0.0.0.0:%d" % rig.port, "-dry-run", "-support-ipv6=true",
                               "-fetch-config=false"],
                              env={"CHILD_DEVICES": "lo,bmdum0", "CHILD_IPV6_FAIL_ONCE": "1"},
                              wrap=wrap)
        time.sleep(4)
        check(p.poll() is None, "two devices: ended early", open(err).read()[-2000:])
        sh("ip", "-n", ns, "link", "del", "bmdum0")
        t0 = time.time()
        try:
            rc = p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            rc = "timeout"
        took = time.time() - t0
        log = open(err, errors="replace").read()
        check(rc == 0 and took < 12, "two devices: exit %s after %.1f s" % (rc, took), log[-3000:])
        check(in_order(log, ["NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  "
                             "Error: test filter refused IPv6", "Capture devices (2) can be:",
                             "creating du-derur-uvadu sniffer agent for device 1 of 2: lo",
                             "creating du-derur-uvadu sniffer agent for device 2 of 2: bmdum0"]),
              "two devices: the retry and the two sniffers", log[-3000:])
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def ipv6_event(rig):
    """The IPv6 failure event reaches the API (not under dry-run)."""
    rig.api.clear()
    run_dir = os.path.join(rig.work, "ipv6-run")
    agg = aggregator(rig.tools["agg"], run_dir)
    p, err, _ = rig.start(["-capture-device=lo", "-support-ipv6=true"],
                          env={"CHILD_IPV6_FAIL_ONCE": "1"}, run_dir=run_dir)
    found = False
    for _ in range(50):
        time.sleep(0.2)
        for r in rig.api.records():
            if r["path"] == "/api/v2/events" and "IPv6 capture failed" in json.dumps(r.get("json")):
                found = r
                break
        if found:
            break
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=15)
    agg.final_points()
    check(bool(found), "IPv6 event: not received", open(err).read()[-2000:])
    if found:
        text = json.dumps(found.get("json"))
        check("could not sniff IPv6 traffic on du-derur-uvadu: test filter refused IPv6" in text
              and '"warn"' in text, "IPv6 event: its fields", text)


def live_lo(rig):
    """Live on lo: decoded traffic, a packet-counter point every second, the first features."""
    rig.api.clear()
    run_dir = os.path.join(rig.work, "live-run")
    agg = aggregator(rig.tools["agg"], run_dir)
    p, err, _ = rig.start(["-capture-device=lo"], run_dir=run_dir)
    time.sleep(2)
    before = commandstats(rig.port)
    bench(rig.port, "-n", "2000", "-c", "2", "-P", "4", "-t", "set,get", timeout=60)
    after = commandstats(rig.port)
    features = None
    for _ in range(120):
        time.sleep(0.25)
        for r in rig.api.records():
            if r["path"].endswith("/features"):
                features = r.get("json")
                break
        if features is not None:
            break
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=15)
    pts = agg.final_points()
    log = open(err, errors="replace").read()
    verbs = collections.Counter()
    seconds = set()
    for name, value, ts in pts:
        m = re.fullmatch(r"host\.verbs\.([^.]+)\.tput", name)
        if m:
            verbs[m.group(1)] += value
        if name.startswith("agents.all.libpcap.lo."):
            seconds.add(ts)
    for verb in ("set", "get"):
        check(verbs[verb] == after[verb] - before[verb], "live: %s %s, commandstats %s"
              % (verb, verbs[verb], after[verb] - before[verb]), log[-2000:])
    check(len(seconds) >= 10 and max(seconds) - min(seconds) + 1 == len(seconds),
          "live: the packet counter's seconds %s" % sorted(seconds))
    states = {}
    for f in features if isinstance(features, list) else []:
        states[f.get("name")] = f.get("state")
    check(states.get("Query Metrics") == "Initializing" and states.get("Query Samples") == "Ok",
          "live: the first features", features)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    tools = {"child": sys.argv[1], "agg": sys.argv[2], "gobpeer": sys.argv[3],
             "replay": sys.argv[4]}
    why = skip_reason(("redis-server", "redis-cli", "redis-benchmark", "tcpdump", "flock",
                       "openssl"), "needs root")
    if why:
        print("skipped: " + why)
        return SKIP
    if not os.path.exists(tools["gobpeer"]):
        print("skipped: no gobpeer at %s" % tools["gobpeer"])
        return SKIP
    only = set(os.environ.get("AGENTRUN_ONLY", "").split(",")) - {""}
    work = tempfile.mkdtemp(prefix="bm_agentrun_")
    server = api = None
    try:
        try:
            server, port = start_redis_on_free_port(work)
        except RuntimeError as e:
            print(e, file=sys.stderr)
            return 1
        # A loaded machine may make the kernel drop captured packets; record again then, and
        # if it never comes out whole, count against the replay of what was recorded.
        for _ in range(3):
            pcap, stats, whole = record_traffic(work, port)
            if pcap is None:
                print("skipped: tcpdump cannot capture on lo")
                return SKIP
            if whole:
                break
        r = subprocess.run([tools["replay"], "--binding", "127.0.0.1:%d" % port, "--keep-text",
                            pcap], capture_output=True, text=True, errors="replace", timeout=120)
        lines = [line for line in r.stdout.splitlines() if line]
        replay_events = len(lines)
        replay_digests = len({line.split(",")[2] for line in lines})
        if not whole:
            print("the recording lost packets; verbs are counted against the replay")
            stats = collections.Counter(line.split(",")[1] for line in lines)
        api = FakeApi(work, TOKEN)
        rig = Rig(tools["child"], work, api, port)
        rig.tools = tools
        cases = [("full", lambda: full_run(rig, tools, pcap, stats, replay_events, replay_digests)),
                 ("dry", lambda: dry_run(rig, tools, pcap)),
                 ("lock", lambda: lock_cases(rig)),
                 ("slow", lambda: slow_analytics(rig, tools, pcap, stats, replay_events)),
                 ("nodevice", lambda: no_device(rig)),
                 ("nodevicelisted", lambda: no_device_listed(rig, tools)),
                 ("container", lambda: container(rig, tools)),
                 ("querylog", lambda: query_log_cases(rig, pcap, replay_digests)),
                 ("guard", lambda: guard_cases(rig, pcap)),
                 ("twodevices", lambda: two_devices(rig, tools)),
                 ("ipv6event", lambda: ipv6_event(rig)),
                 ("live", lambda: live_lo(rig))]
        for name, fn in cases:
            if only and name not in only:
                continue
            t = time.time()
            fn()
            print("%s: %.1f s" % (name, time.time() - t))
    finally:
        if api:
            api.stop()
        if server:
            server.terminate()
            server.wait(timeout=10)
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work dir kept:", work, file=sys.stderr)
    if failures:
        print("%d failures" % len(failures), file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
