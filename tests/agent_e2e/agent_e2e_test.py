#!/usr/bin/env python3
"""The agent end to end, as operators run it, against real peers.

Usage: agent_e2e_test.py AGENT TEST_AGGREGATOR GOBPEER PIPELINE_REPLAY BM_DUMP CHILD [CASE ...]

CHILD runs the agent's start-up alone and prints the Redis settings it applied.

Each case starts, in a temp dir of its own: a redis-server on a free loopback port with
requirepass (checked to be the one answering), a CA and a server certificate for 127.0.0.1 made
with openssl, the fake hosted API (tests/fakes/fake_api.py) on HTTPS, the test aggregator on the
agent's default Unix socket (binary frames) or on UDP (text lines), the Go peer listening on the
metrics agent's socket, and then the agent (SSL_CERT_FILE set to the CA) capturing on lo. It
drives traffic with redis-cli and redis-benchmark and checks what reached each peer. Every
process is stopped by its pid when the case ends.

Cases: startup, redis-settings, lock, live, udp, file, helper, settings. A case whose agent ends before capturing
because this build has no agent run is skipped with that reason; any other early end fails.
Exit code 77 when not root or a tool is missing, or when every case was skipped.
"""
import collections
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
# bench/agent/run uses these through this module too.
from bm_harness import (HOST_ID, NOBODY, SKIP, Aggregator, FakeApi, Lines,  # noqa: E402,F401
                        NoCapture, bench, child_env, cli, commandstats, free_port,
                        kernel_drops, sh, skip_reason, start_redis_on_free_port,
                        tcpdump_lo)

VERSION = "1.8.429"
PASSWORD = "E2e-pw-4d1c7a"
MASTERAUTH = "E2e-master-93b2e1"
MIGRATE_PW = "E2e-migrate-5f0a6c"
NOT_IN_TABLE = {"zpopmin"}
NOT_BUILT = "the agent run is not part of this build"
CHECKIN_ITEMS = ["SampleMetrics", "SampleStats", "ProcessTags", "TrackSamplesDigests",
                 "SampleSnifferEvents", "SampleLoginFailureEvents", "aggregator.SendToAggregator",
                 "connectToMetrics", "GetApiTraffic", "SendDigestsToAPI", "sniffer.Run", "Pcap",
                 "SamplePacketStats-lo"]
# A tcpdump capture of this traffic is made by the file case itself:
#   tcpdump -i lo -s 0 -U -n --immediate-mode -w <file> tcp port <redis port>

AGENT = AGGREGATOR = GOBPEER = REPLAY = BM_DUMP = CHILD = None
FAILURES = []


class Skip(Exception):
    pass


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)
    return ok


def wait_for(pred, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Procs:
    """Every process a case starts, stopped by pid at its end."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


class Rig:
    def __init__(self, name, text_aggregator=False, owner=None):
        self.work = tempfile.mkdtemp(prefix="bm_e2e_%s_" % name)
        os.chmod(self.work, 0o755)
        self.procs = Procs()
        self.token = secrets.token_hex(16)
        self.run_dir = self.path("run")
        self.lock_dir = self.path("lock")
        self.log_dir = self.path("log")
        for d in (self.run_dir, self.lock_dir, self.log_dir):
            os.makedirs(d)
            if owner is not None:
                os.chown(d, owner, owner)
        self.query_log = os.path.join(self.log_dir, "queries.csv")
        self.log_file = os.path.join(self.log_dir, "du-derur-uvadu_%s.log" % HOST_ID)
        self.start_redis()
        self.start_api()
        self.start_aggregator(text_aggregator, owner)
        self.start_gobpeer(owner)
        self.agent = None

    def path(self, *names):
        return os.path.join(self.work, *names)

    # --- peers -------------------------------------------------------------------------------
    def cli(self, *args, auth=True):
        return cli(self.port, *args, password=PASSWORD if auth else None)

    def bench(self, *args):
        bench(self.port, *args, password=PASSWORD)

    def start_redis(self):
        self.redis, self.port = start_redis_on_free_port(self.work, password=PASSWORD,
                                                         start=self.procs.start)

    def start_api(self):
        # The certificate names the address alone: the agent reaches the API by it.
        self.api = FakeApi(self.work, self.token, cn="127.0.0.1", san="IP:127.0.0.1",
                           start=self.procs.start)
        self.ca = self.api.ca
        self.api_port = self.api.port

    def api_cmd(self, c):
        return self.api.cmd(c)

    def records(self, method=None, pattern=None):
        recs = self.api.records()
        return [r for r in recs if (method is None or r["method"] == method)
                and (pattern is None or re.search(pattern, r["path"]))]

    def start_aggregator(self, text, owner):
        if text:
            self.aggr_port = free_port(socket.SOCK_DGRAM)
            agg = Aggregator(AGGREGATOR, udp="127.0.0.1:%d" % self.aggr_port, text=True,
                             start=self.procs.start)
        else:
            sock = os.path.join(self.run_dir, "brindlemoor", "bm-aggregator", "ipc.frame")
            agg = Aggregator(AGGREGATOR, unix=sock, start=self.procs.start)
            if owner is not None:
                os.chmod(sock, 0o777)
        self.aggr = agg.proc
        self.points = agg.lines

    def start_gobpeer(self, owner):
        d = os.path.join(self.run_dir, "bm-redis-metrics_%s" % HOST_ID)
        os.makedirs(d)
        if owner is not None:
            os.chown(d, owner, owner)
        sock = os.path.join(d, "ipc")
        self.gob = self.procs.start([GOBPEER, "listen", sock], stdout=subprocess.PIPE, text=True)
        if not wait_for(lambda: os.path.exists(sock), 10):
            raise RuntimeError("gobpeer did not listen")
        if owner is not None:
            os.chmod(sock, 0o777)
        self.samples = Lines(self.gob.stdout)

    # --- the agent ---------------------------------------------------------------------------
    def agent_args(self, extra=()):
        return [AGENT, "-host-id=%s" % HOST_ID, "-api-uri=https://127.0.0.1:%d/api" % self.api_port,
                "-binding=127.0.0.1:%d" % self.port, "-capture-device=lo",
                "-run-dir=" + self.run_dir, "-lock-dir=" + self.lock_dir,
                "-log-dir=" + self.log_dir, "-query-log=" + self.query_log] + list(extra)

    def agent_env(self, token_in_env=True):
        env = child_env(self.ca, path=os.environ.get("PATH", "/usr/bin:/bin"))
        if token_in_env:
            env["BM_API_TOKEN"] = self.token
        return env

    def start_agent(self, extra=(), token_in_env=True, prefix=(), wait_capture=True):
        args = list(prefix) + self.agent_args(extra)
        if not token_in_env:
            args.append("-api-token=" + self.token)
        self.agent_out = open(self.path("agent.out"), "w+")
        self.agent_err = open(self.path("agent.err"), "w+")
        self.agent = self.procs.start(args, env=self.agent_env(token_in_env),
                                      stdout=self.agent_out, stderr=self.agent_err)
        self.started_at = time.monotonic()
        if wait_capture:
            self.wait_capturing()

    def agent_stderr(self):
        self.agent_err.flush()
        with open(self.agent_err.name) as f:
            return f.read()

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_capturing(self):
        """Waits for the start check-in; skips when this build has no agent run."""
        def ready():
            if self.agent.poll() is not None:
                return "exited"
            return self.records("POST", r"/checkin$") and "up"
        state = wait_for(ready, 30)
        if state == "exited" or self.agent.poll() is not None:
            err = self.agent_stderr()
            if NOT_BUILT in err + self.log():
                raise Skip(NOT_BUILT)
            raise RuntimeError("agent ended with %s before capturing:\n%s\n%s"
                               % (self.agent.returncode, err[-2000:], self.log()[-2000:]))
        if state != "up":
            raise RuntimeError("no start check-in within 30 s:\n" + self.log()[-2000:])
        time.sleep(1.0)  # the capture opens after the check-in

    def stop_agent(self, sig=signal.SIGTERM, timeout=6):
        self.agent.send_signal(sig)
        t0 = time.monotonic()
        try:
            rc = self.agent.wait(timeout=timeout + 4)
        except subprocess.TimeoutExpired:
            return None, None
        return rc, time.monotonic() - t0

    def close(self):
        self.procs.stop_all()
        for f in ("agent_out", "agent_err"):
            if hasattr(self, f):
                getattr(self, f).close()
        shutil.rmtree(self.work, ignore_errors=True)

    # --- what reached the peers --------------------------------------------------------------
    def point_sums(self, pattern):
        sums = collections.Counter()
        rx = re.compile(pattern)
        for line in self.points.all():
            parts = line.split(" ")
            if len(parts) < 6:
                continue
            m = rx.fullmatch(parts[3])
            if m:
                sums[m.group(1)] += float(parts[4])
        return sums

    def verb_totals(self):
        return self.point_sums(r"host\.verbs\.([^.]+)\.tput")

    def settled_verb_totals(self, quiet=2.0, timeout=30, expect=None):
        """The per-verb totals once they stop changing for `quiet` seconds, or once they equal
        `expect` (INFO commandstats as the capture saw it); a loaded machine delays the last."""
        last, since = None, time.monotonic()
        end = time.monotonic() + timeout
        want = None
        if expect is not None:
            want = {v: n for v, n in expect.items() if v not in NOT_IN_TABLE and n}
        while time.monotonic() < end:
            now = self.verb_totals()
            if want is not None and {v: int(n) for v, n in now.items() if n} == want:
                return now
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= (quiet if want is None else 3 * quiet):
                break
            time.sleep(0.2)
        return last

    def sample_records(self):
        return [json.loads(l)["sample"] for l in self.samples.all() if '"sample"' in l]

    def registered(self):
        digests = {}
        for r in self.records("PUT", r"/queries$"):
            for q in r.get("json") or []:
                digests[q["id"]] = q["digest"]
        return digests

    def events(self):
        out = []
        for r in self.records("POST", r"/events$"):
            if r.get("json"):
                out.append(r["json"])
        return out


def query_id(digest):
    return str(int.from_bytes(hashlib.md5(digest.encode()).digest()[:8], "big"))


def drive_traffic(rig, pipelined=True):
    """The standard traffic; answers INFO commandstats as the agent should count it."""
    rig.cli("config", "resetstat")
    rig.cli("set", "user:42:name", "Alice", "EX", "3600")
    rig.cli("AUTH", PASSWORD, auth=False)
    rig.cli("config", "set", "masterauth", MASTERAUTH)
    rig.cli("migrate", "127.0.0.1", str(free_port()), "user:42:name", "0", "200", "AUTH",
            MIGRATE_PW)
    rig.cli("zadd", "myzset", "1", "a")
    rig.cli("zpopmin", "myzset")
    rig.bench("-n", "2000", "-c", "4", "-t", "set,get,incr,lpush")
    if pipelined:
        rig.bench("-n", "4000", "-c", "4", "-P", "16", "-t", "set,get,sadd")
    return final_stats(rig)


def final_stats(rig):
    """INFO commandstats since the traffic's CONFIG RESETSTAT, as the capture saw it."""
    stats = commandstats(rig.port, password=PASSWORD)
    stats["info"] += 1  # the INFO that read them is captured but not in them
    stats["auth"] += 1  # the AUTH of the CONFIG RESETSTAT connection came before the reset
    return stats


def compare_totals(what, totals, stats):
    for verb in set(stats) | set(totals):
        want = 0 if verb in NOT_IN_TABLE else stats[verb]
        check(int(totals.get(verb, 0)) == want,
              "%s: %s: agent %s, commandstats %s" % (what, verb, totals.get(verb, 0), want))


def check_no_secrets(rig, what, extra_texts=()):
    texts = {"log": rig.log(), "stderr": rig.agent_stderr(), "points": "\n".join(rig.points.all()),
             "samples": "\n".join(rig.samples.all())}
    rig.agent_out.flush()
    with open(rig.agent_out.name) as f:
        texts["stdout"] = f.read()
    if os.path.exists(rig.query_log):
        with open(rig.query_log, errors="replace") as f:
            texts["query log"] = f.read()
    for r in rig.records():
        texts["%s %s" % (r["method"], r["path"])] = json.dumps(r.get("json")) + (r.get("body") or "")
    texts.update(extra_texts)
    for name, text in texts.items():
        for s in (rig.token, PASSWORD, MASTERAUTH, MIGRATE_PW):
            check(s not in text and s.encode().hex() not in text,
                  "%s: a secret in %s" % (what, name))


# --- cases -----------------------------------------------------------------------------------
def case_startup():
    rig = Rig("startup")
    try:
        env = rig.agent_env()
        r = subprocess.run([AGENT, "-version"], capture_output=True, text=True, env=env,
                           timeout=30)
        check(r.returncode == 0 and r.stdout == "du-derur-uvadu version %s\n" % VERSION,
              "-version: %r rc %d" % (r.stdout, r.returncode))
        r = subprocess.run([AGENT, "-build-version"], capture_output=True, text=True, env=env,
                           timeout=30)
        check(re.fullmatch(r"# Built \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d \+0000 with g\+\+ "
                           r"\S+ linux/amd64 \(static\) at ([0-9a-f]{40}|unknown)\n", r.stdout)
              is not None, "-build-version: %r" % r.stdout)
        r = subprocess.run([AGENT, "-help"], capture_output=True, text=True, env=env, timeout=30)
        check(r.returncode == 0 and r.stdout.startswith("du-derur-uvadu is \n\n"),
              "-help begins: %r" % r.stdout[:80])
        r = subprocess.run([AGENT, "-help-secret"], capture_output=True, text=True, env=env,
                           timeout=30)
        for line in ('  -stream-length-limit="100"', '  -capture-mode="auto"',
                     '  -metrics-agent-name="bm-redis-metrics"', '  -digest-pfx-collapse=""',
                     '  -rtime-warn="1h0m0s"', '  -digest-mode="default"'):
            check(any(l == line or l.startswith(line + " ") for l in r.stdout.splitlines()),
                  "-help-secret lacks %r" % line)
        check(rig.records() == [], "-version and the usage texts made a request")

        r = subprocess.run(rig.agent_args(["-digest-mode=bogus"]), capture_output=True, text=True,
                           env=env, timeout=30)
        check(r.returncode == 1 and 'invalid value "bogus" for flag -digest-mode: value not allowed'
              in r.stdout + r.stderr + rig.log(), "-digest-mode=bogus: rc %d %s"
              % (r.returncode, (r.stdout + r.stderr)[-500:]))
        # From the environment it is ignored: the start-up goes on to the missing token.
        env_bogus = dict(env, BM_DIGEST_MODE="bogus")
        del env_bogus["BM_API_TOKEN"]
        r = subprocess.run(rig.agent_args(), capture_output=True, text=True, env=env_bogus,
                           timeout=30)
        check(r.returncode == 3, "BM_DIGEST_MODE=bogus with no token: rc %d %s"
              % (r.returncode, (r.stdout + r.stderr)[-500:]))
    finally:
        rig.close()


def case_redis_settings():
    """What the entry point applies once every source is merged, per option set."""
    rig = Rig("settings")
    try:
        # The log on standard error: a log file would take standard output too.
        base = [CHILD] + [a for a in rig.agent_args() if not a.startswith("-query-log=")][1:] + [
            "-log-type=stderr"]
        qlog = "-query-log=" + rig.query_log
        rows = [  # extra options, expected lines
            ([], ["digest-flags=1", "keep-query-text=true", "timing-threshold=-1",
                  "database-kind=redis", "agent-name-for-metrics=bm_redis_query",
                  "report-incomplete-payload=true",
                  "tagging=false db-metrics=false user-metrics=false",
                  "option stream-length-limit=100", "option capture-mode=auto",
                  "option metrics-agent-name=bm-redis-metrics", "option digest-pfx-collapse=",
                  "option rtime-warn=1h0m0s", "option digest-mode=default",
                  "option api-token=<sensitive>"]),
            (["-digest-mode=aggressive"], ["digest-flags=1"]),
            (["-digest-mode=hexterminator"], ["digest-flags=2"]),
            (["-digest-mode=cmdonly"], ["digest-flags=4", "option digest-mode=cmdonly"]),
            (["-disable-sampling"], ["keep-query-text=false"]),
            (["-disable-sampling", qlog], ["keep-query-text=true"]),
            (["-disable-sampling", "-dyn-sample-text"], ["keep-query-text=true"]),
            (["-disable-tagging=false", "-disable-db-metrics=false",
              "-disable-user-metrics=false"],
             ["tagging=false db-metrics=false user-metrics=false", "option disable-tagging=true",
              "option disable-db-metrics=true", "option disable-user-metrics=true"]),
        ]
        for extra, want in rows:
            r = subprocess.run(base + extra, capture_output=True, text=True,
                               env=rig.agent_env(), timeout=60)
            lines = set(r.stdout.splitlines())
            check(r.returncode == 0, "settings %s: rc %d %s" % (extra, r.returncode,
                                                                r.stderr[-500:]))
            for w in want:
                check(w in lines, "settings %s: no line %r" % (extra, w))
        env = dict(rig.agent_env(), BM_DIGEST_MODE="cmdonly")
        r = subprocess.run(base, capture_output=True, text=True, env=env, timeout=60)
        check("digest-flags=4" in r.stdout.splitlines(), "BM_DIGEST_MODE=cmdonly not applied")
    finally:
        rig.close()


def case_lock():
    """The lock held elsewhere gives exit code 5; the supervisor flag lets two agents run."""
    rig = Rig("lock")
    try:
        lock = os.path.join(rig.lock_dir, "du-derur-uvadu_%s" % HOST_ID)
        holder = rig.procs.start(["flock", lock, "sleep", "60"])
        wait_for(lambda: os.path.exists(lock), 5)
        r = subprocess.run(rig.agent_args(), capture_output=True, text=True,
                           env=rig.agent_env(), timeout=60)
        if NOT_BUILT in r.stderr + rig.log():
            raise Skip(NOT_BUILT)
        check(r.returncode == 5, "lock held: rc %d %s" % (r.returncode, r.stderr[-500:]))
        holder.kill()
        holder.wait()
        env = dict(rig.agent_env(), __BM_SUPERVISOR="1")
        first = rig.procs.start(rig.agent_args(), env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        second = rig.procs.start(rig.agent_args(), env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(5)
        check(first.poll() is None and second.poll() is None,
              "supervisor flag: two agents did not run side by side (%s, %s)"
              % (first.poll(), second.poll()))
    finally:
        rig.close()


def case_live():
    rig = Rig("live")
    try:
        rig.start_agent(["-disable-tagging=false"], token_in_env=False)
        pid = rig.agent.pid
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read().decode(errors="replace")
        ps = subprocess.run(["ps", "-o", "args=", "-p", str(pid)], capture_output=True,
                            text=True).stdout
        drive_traffic(rig)
        time.sleep(2)
        before = rig.samples.all()
        late = (["append", "late:key", "x"], ["strlen", "late:key"],
                ["getrange", "late:key", "0", "1"])
        for cmd in late:
            time.sleep(1)
            rig.cli(*cmd)
        stats = final_stats(rig)
        totals = rig.settled_verb_totals(expect=stats)
        compare_totals("live", totals, stats)

        registered = rig.registered()
        for qid, digest in registered.items():
            check(qid == query_id(digest), "query id %s of %r" % (qid, digest))
        families = rig.point_sums(r"host\.queries\.q\.([0-9a-f]{16})\..*")
        check(families, "no host.queries.q.<id> point")
        for hexid in families:
            check(str(int(hexid, 16)) in registered, "host.queries.q.%s was not registered" % hexid)
        samples = rig.sample_records()
        check(samples, "the Go peer got no sample")
        for s in samples:
            check(s["Host"] == int(HOST_ID), "sample host %s" % s["Host"])
            check(str(s["Query"]) in registered, "sample query %s not registered" % s["Query"])
            m = re.fullmatch(r"127\.0\.0\.1:(\d+)", s["Origin"])
            check(m is not None and int(m.group(1)) != rig.port, "sample origin %s" % s["Origin"])
        new = [json.loads(l)["sample"] for l in rig.samples.all()[len(before):]
               if '"sample"' in l]
        for cmd in late:
            got = [s for s in new if bytes.fromhex(s["Text"] or "").lower().startswith(
                cmd[0].encode() + b" ")]
            check(len(got) == 1, "the new digest of %s gave %d samples" % (cmd[0], len(got)))

        checkins = [r["json"] for r in rig.records("POST", r"/checkin$") if r.get("json")]
        build = subprocess.run([AGENT, "-build-version"], capture_output=True, text=True).stdout
        check(checkins and checkins[0]["pid"] == pid and checkins[0]["version"] == VERSION
              and checkins[0]["sha"] == build.split()[-1], "start check-in %s" % checkins[:1])
        # The loop's check-in of the minute after the start's.
        first = rig.records("POST", r"/checkin$")[0]["time"]
        next_minute = (int(first) // 60 + 1) * 60

        def later():
            return [r["json"] for r in rig.records("POST", r"/checkin$")
                    if r["time"] >= next_minute and r.get("json")]
        checkins = wait_for(later, max(0, 130 - (time.monotonic() - rig.started_at)), step=1)
        if check(checkins, "no loop check-in of the next minute within about 2 minutes"):
            tasks = {t["name"]: t["status"] for t in checkins[-1].get("tasks") or []}
            for item in CHECKIN_ITEMS:
                check(item in tasks and tasks[item] != "Exited",
                      "check-in item %s: %s" % (item, tasks.get(item)))
        events = rig.events()
        check(any(e.get("message", "").startswith("du-derur-uvadu starting version %s" % VERSION)
                  for e in events), "no Agent Startup event")
        reports = [r["json"] for r in rig.records("PUT", r"/config/current") if r.get("json")]
        if check(reports, "no configuration report"):
            elems = reports[-1]["Elems"]
            tok = elems.get("api-token", {})
            check(tok.get("value", "x") is None and tok.get("sensitive") is True,
                  "api-token in the report: %s" % tok)
            check(elems.get("disable-tagging", {}).get("value") == "true",
                  "disable-tagging in the report: %s" % elems.get("disable-tagging"))

        rc, took = rig.stop_agent()
        check(rc == 0 and took is not None and took < 6, "SIGTERM: rc %s after %s s" % (rc, took))
        check(any("du-derur-uvadu %s stopped: signal received (terminated)" % VERSION
                  in e.get("message", "") for e in rig.events()), "no Agent Shutdown event")
        last = rig.log().rstrip("\n").split("\n")[-1]
        check(last.endswith("du-derur-uvadu version %s exiting on terminated [event:sent] "
                            % VERSION), "last log line %r" % last)
        check(os.path.exists(rig.query_log)
              and (os.stat(rig.query_log).st_mode & 0o777) == 0o640, "query log mode")
        if os.path.exists(rig.query_log):
            with open(rig.query_log, errors="replace") as f:
                logged = f.read()
            for digest in registered.values():
                check(digest in logged, "query log lacks %r" % digest)
        check_no_secrets(rig, "live", {"cmdline": cmdline, "ps": ps})
    finally:
        rig.close()


def case_udp():
    rig = Rig("udp", text_aggregator=True)
    try:
        rig.start_agent(["-aggr-bin-proto=false", "-aggr-uri=127.0.0.1:%d" % rig.aggr_port])
        stats = drive_traffic(rig)
        compare_totals("udp", rig.settled_verb_totals(expect=stats), stats)
        rc, _ = rig.stop_agent()
        check(rc == 0, "udp: SIGTERM rc %s" % rc)
    finally:
        rig.close()


def case_file():
    rig = Rig("file")
    try:
        pcap = rig.path("traffic.pcap")
        # A loaded machine may make the kernel drop captured packets; record again then.
        for _ in range(3):
            try:
                dump = tcpdump_lo(pcap, rig.port, buffer_kib=524288, start=rig.procs.start)
            except NoCapture:
                raise Skip("tcpdump cannot capture on lo")
            stats = drive_traffic(rig)
            time.sleep(0.5)
            dump.send_signal(signal.SIGINT)
            dump.wait(timeout=10)
            if kernel_drops(dump.stderr.read()) == 0:
                break
        else:
            raise Skip("tcpdump dropped packets in three recordings")
        out = subprocess.run([REPLAY, "--binding", "127.0.0.1:%d" % rig.port, "--capture-mode",
                              "sync", pcap], capture_output=True, text=True, timeout=120).stdout
        replay = collections.Counter()
        replay_digests = set()
        for row in out.splitlines():
            cols = row.split(",")
            if len(cols) >= 6:
                replay[cols[1]] += 1
                replay_digests.add(cols[5])
        # A file is read as fast as the agent can: on a loaded machine the sample selection, the
        # fan-out's dropping reader, may fall behind and lose copies, and with them a digest seen
        # only once. Blocking fan-out makes the registered digests an exact count.
        def run_over_file(extra=()):
            """The agent over the recording to its end; its exit code, None after a minute."""
            args = [a for a in rig.agent_args(["-dump-file=" + pcap, "-block-fanout"] +
                                              list(extra))
                    if a != "-capture-device=lo"]
            rig.agent = rig.procs.start(args, env=rig.agent_env(), stdout=rig.agent_out,
                                        stderr=rig.agent_err)
            try:
                return rig.agent.wait(timeout=60)
            except subprocess.TimeoutExpired:
                return None

        rig.agent_out = open(rig.path("agent.out"), "w+")
        rig.agent_err = open(rig.path("agent.err"), "w+")
        rc = run_over_file()
        if NOT_BUILT in rig.agent_stderr() + rig.log():
            raise Skip(NOT_BUILT)
        check(rc == 0, "file: rc %s" % rc)
        log = rig.log()
        check("creating du-derur-uvadu sniffer agent for file: %s" % pcap in log,
              "file: no creating line")
        check("du-derur-uvadu version %s exiting main" % VERSION in log, "file: no exiting line")
        totals = rig.settled_verb_totals(quiet=1.0, timeout=5)
        compare_totals("file vs commandstats", totals, stats)
        compare_totals("file vs pipeline-replay", totals, replay)
        registered = set(rig.registered().values())
        check(registered == replay_digests,
              "file: registered digests differ from pipeline-replay's: only registered %r, "
              "only replayed %r" % (sorted(registered - replay_digests)[:5],
                                    sorted(replay_digests - registered)[:5]))
        if registered != replay_digests:
            print("file: the agent's log ends:\n" + "\n".join(log.splitlines()[-30:]), flush=True)

        # The same file in the hexterminator mode with collapsible prefixes: an argument's first
        # word that begins with "my" keeps "my" and then '?', and "USER" (lower-cased) swallows
        # the rest of user:42:name. Each digest's id is its MD5 as computed here.
        puts = len(rig.records("PUT", r"/queries$"))
        rc = run_over_file(["-digest-mode=hexterminator", "-digest-pfx-collapse=my,USER"])
        check(rc == 0, "file with prefixes: rc %s" % rc)
        collapsed = {}
        for r in rig.records("PUT", r"/queries$")[puts:]:
            for q in r.get("json") or []:
                collapsed[q["id"]] = q["digest"]
        want = {"lpush my? ?", "sadd my? ?", "zadd my? ?", "set user? ? ex ?",
                "set key:__rand_int__ ?", "get key:__rand_int__"}
        check(want <= set(collapsed.values()),
              "file with prefixes: missing %r in %r" % (sorted(want - set(collapsed.values())),
                                                        sorted(collapsed.values())))
        check(not any(d.startswith(("lpush mylist", "sadd myset", "set user:"))
                      for d in collapsed.values()),
              "file with prefixes: an uncollapsed digest in %r" % sorted(collapsed.values()))
        check({"lpush mylist ?", "sadd myset ?"} <= registered,
              "file: the default digests %r" % sorted(registered))
        check(all(i == query_id(d) for i, d in collapsed.items()),
              "file with prefixes: ids %r" % collapsed)
    finally:
        rig.close()


def case_helper():
    rig = Rig("helper", owner=65534)
    try:
        helper = rig.path("bm-dump")
        shutil.copy(BM_DUMP, helper)
        os.chown(helper, 0, 65534)
        os.chmod(helper, 0o750)
        sh("setcap", "cap_net_raw+ep", helper)
        rig.start_agent(["-pcap-helper=" + helper], prefix=NOBODY)
        out = subprocess.run(["pgrep", "-P", str(rig.agent.pid), "-x", "bm-dump"],
                             capture_output=True, text=True).stdout.split()
        check(len(out) == 1, "helper: no bm-dump child (%s)" % out)
        stats = drive_traffic(rig)
        totals = rig.settled_verb_totals(expect=stats)
        if out:
            hpid = int(out[0])
            with open("/proc/%d/environ" % hpid, "rb") as f:
                check(b"BM_" not in f.read(), "helper: a BM_ variable in its environment")
            agent_fds = {os.readlink("/proc/%d/fd/%s" % (rig.agent.pid, fd))
                         for fd in os.listdir("/proc/%d/fd" % rig.agent.pid)}
            for fd in os.listdir("/proc/%d/fd" % hpid):
                target = os.readlink("/proc/%d/fd/%s" % (hpid, fd))
                # Files and sockets name themselves uniquely; every eventfd or epoll reads alike.
                if int(fd) > 2 and not target.startswith("anon_inode:"):
                    check(target not in agent_fds,
                          "helper: fd %s (%s) is open in the agent too" % (fd, target))
            os.kill(hpid, signal.SIGTERM)
            try:
                rc = rig.agent.wait(timeout=15)
            except subprocess.TimeoutExpired:
                rc = None
            check(rc == 0, "helper end: agent rc %s" % rc)
            # The helper's capture is the kernel's: on a busy machine its buffer may overflow, and
            # the helper says so in the agent's log when it ends. Lost packets make the
            # agent's totals short through no fault of its own.
            m = re.search(r"bm-dump: \d+ packets received, (\d+) dropped", rig.log())
            if m and int(m.group(1)) > 0:
                print("helper: the kernel dropped %s packets; totals not compared" % m.group(1))
            else:
                compare_totals("helper", totals, stats)
            check("bm-dump finished with exit code: <nil>" in rig.log(), "helper: no end line")
            check(any("(interrupt)" in e.get("message", "") for e in rig.events()),
                  "helper: no Agent Shutdown with (interrupt)")
    finally:
        rig.close()


def case_settings():
    # digest-mode: cmdonly registers command-only digests; aggressive equals the default.
    seen = {}
    for mode in ("cmdonly", "aggressive", "default"):
        rig = Rig("mode")
        try:
            rig.start_agent(["-digest-mode=" + mode])
            rig.bench("-n", "200", "-c", "2", "-t", "set,get")
            time.sleep(2)
            seen[mode] = set(rig.registered().values())
            rig.stop_agent()
        finally:
            rig.close()
    check({"set ?", "get ?"} <= seen["cmdonly"], "cmdonly digests %s" % seen["cmdonly"])
    check(seen["aggressive"] == seen["default"], "aggressive %s, default %s"
          % (seen["aggressive"], seen["default"]))

    rig = Rig("nosampling")
    try:
        rig.start_agent(["-disable-sampling"])
        rig.cli("set", "nosample:key", "v")
        time.sleep(2)
        rig.stop_agent()
        with open(rig.query_log, errors="replace") as f:
            check("nosample:key" in f.read(), "-disable-sampling -query-log: no text logged")
    finally:
        rig.close()

    rig = Rig("dyntext")
    try:
        rig.start_agent(["-disable-sampling", "-dyn-sample-text"])
        rig.cli("set", "dyntext:key", "v")
        check(wait_for(lambda: any(b"dyntext:key" in bytes.fromhex(s["Text"] or "")
                                   for s in rig.sample_records()), 15),
              "-disable-sampling -dyn-sample-text: no sample with its text")
        rig.stop_agent()
    finally:
        rig.close()

    rig = Rig("dryrun")
    try:
        rig.start_agent(["-dry-run"], wait_capture=False)
        time.sleep(3)
        if rig.agent.poll() is not None and NOT_BUILT in rig.agent_stderr() + rig.log():
            raise Skip(NOT_BUILT)
        rig.bench("-n", "200", "-c", "2", "-t", "set,get")
        time.sleep(2)
        rc, _ = rig.stop_agent()
        paths = {(r["method"], r["path"]) for r in rig.records()}
        check(all(m == "GET" and p.endswith("/config") for m, p in paths),
              "dry-run: requests %s" % paths)
        check(rig.points.all() == [] and not any('"conn"' in l for l in rig.samples.all()),
              "dry-run: points %d, peer lines %s" % (len(rig.points.all()), rig.samples.all()))
        check(rc == 0 and "[event:sent]" in rig.log(), "dry-run: rc %s" % rc)
    finally:
        rig.close()


CASES = {"startup": case_startup, "redis-settings": case_redis_settings, "lock": case_lock, "live": case_live, "udp": case_udp,
         "file": case_file, "helper": case_helper, "settings": case_settings}


def main():
    global AGENT, AGGREGATOR, GOBPEER, REPLAY, BM_DUMP, CHILD
    if len(sys.argv) < 7:
        print(__doc__, file=sys.stderr)
        return 2
    AGENT, AGGREGATOR, GOBPEER, REPLAY, BM_DUMP, CHILD = sys.argv[1:7]
    names = sys.argv[7:] or list(CASES)
    why = skip_reason(("redis-server", "redis-cli", "redis-benchmark", "openssl", "tcpdump",
                       "setpriv", "setcap", "flock", "pgrep", "ps"), "capturing on lo needs root")
    if why:
        print("skipped: " + why)
        return SKIP
    ran = 0
    for name in names:
        t0 = time.monotonic()
        try:
            CASES[name]()
            ran += 1
            print("case %s: done in %.1f s" % (name, time.monotonic() - t0))
        except Skip as e:
            print("case %s: skipped: %s" % (name, e))
        except Exception as e:  # noqa: BLE001 - a broken rig fails the case, not the suite
            check(False, "case %s: %s: %s" % (name, type(e).__name__, e))
    if FAILURES:
        print("%d failures" % len(FAILURES), file=sys.stderr)
        return 1
    return 0 if ran else SKIP


if __name__ == "__main__":
    sys.exit(main())
