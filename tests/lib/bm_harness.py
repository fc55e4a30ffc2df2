"""Shared pieces of the live test rigs and the benchmark drivers built on them.

A CA and a server certificate made by openssl at test time; the fake hosted API
(tests/fakes/fake_api.py) on HTTPS with its command channel; a redis-server of the test's own,
checked to be the one answering; redis-cli, redis-benchmark and INFO commandstats; commands as
a client library writes them (resp); tcpdump on lo;
the test aggregator and its points; the environment a child program runs with; the skip check
(exit code 77) and a check for lines in order.

Nothing here decides what a test asserts: the rigs keep their checks. Import it by path, as the
rigs find tests/fakes:

    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
    import bm_harness as h
"""
import collections
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(TESTS, "fakes")
SKIP = 77
HOST_ID = "42"
CONFIG_PATH = "/api/v2/hosts/%s/agents/du-derur-uvadu/config" % HOST_ID
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
SANITIZER_OPTIONS = ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def sh(*args):
    subprocess.run(args, check=True, capture_output=True)


def resp(*args):
    """One command as an array of bulk strings; str and int arguments are encoded, bytes kept."""
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        b = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def skip_reason(tools, root_why):
    """Why a live test cannot run here: the first of `tools` not installed, or `root_why` when
    not root; None when it can."""
    for tool in tools:
        if shutil.which(tool) is None:
            return "%s not installed" % tool
    if os.geteuid() != 0:
        return root_why
    return None


def in_order(log, texts):
    """Whether every text stands in `log`, each after the one before."""
    at = 0
    for t in texts:
        i = log.find(t, at)
        if i < 0:
            return False
        at = i + len(t)
    return True


# --- TLS and the fake hosted API -------------------------------------------------------------
def make_certs(d, cn="localhost", san="DNS:localhost,IP:127.0.0.1"):
    """A CA and a server certificate it signs, in d; answers (ca.pem, s.pem, s.key). The two
    certificates are readable by anyone, so an unprivileged child can trust the CA."""
    p = lambda n: os.path.join(d, n)  # noqa: E731
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=CA",
       "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", p("s.key"), "-out", p("s.csr"), "-subj", "/CN=" + cn)
    with open(p("s.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % san)
    sh("openssl", "x509", "-req", "-in", p("s.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-out", p("s.pem"), "-days", "2", "-extfile", p("s.ext"))
    for name in ("ca.pem", "s.pem"):
        os.chmod(p(name), 0o644)
    return p("ca.pem"), p("s.pem"), p("s.key")


class FakeApi:
    """tests/fakes/fake_api.py on HTTPS with certificates made in d, driven over its standard
    input and output (one JSON line each way); safe to use from several threads.

    `start` starts the process (subprocess.Popen, or a rig's own launcher that stops it later);
    `host` names the server in `uri`; `cn` and `san` go into its certificate."""

    def __init__(self, d, token, host="127.0.0.1", cn="localhost",
                 san="DNS:localhost,IP:127.0.0.1", start=subprocess.Popen):
        self.ca, cert, key = make_certs(d, cn=cn, san=san)
        self.token = token
        self.proc = start(
            [sys.executable, os.path.join(FAKES, "fake_api.py"), "--cert", cert, "--key", key,
             "--token", token],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()
        try:
            self.port = json.loads(self.proc.stdout.readline())["port"]
        except (OSError, ValueError, KeyError):
            self.proc.kill()
            self.proc.wait()
            raise
        self.uri = "https://%s:%d/api" % (host, self.port)

    @property
    def pid(self):
        return self.proc.pid

    def cmd(self, c):
        with self.lock:
            self.proc.stdin.write(json.dumps(c) + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def records(self):
        return self.cmd({"cmd": "records"})["records"]

    def clear(self):
        self.cmd({"cmd": "clear"})

    def script(self, method, path, answers):
        """The next answers to `method path`, in order."""
        self.cmd({"cmd": "script", "method": method, "path": path, "answers": answers})

    def stop(self):
        try:
            self.cmd({"cmd": "quit"})
        except (OSError, ValueError):
            pass
        self.proc.kill()
        self.proc.wait()


# --- Redis -----------------------------------------------------------------------------------
def cli(port, *args, password=None, check=False):
    """redis-cli against 127.0.0.1:port; answers its standard output."""
    cmd = ["redis-cli", "-h", "127.0.0.1", "-p", str(port)]
    if password is not None:
        cmd += ["--no-auth-warning", "-a", password]
    r = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError(f"redis-cli {args}: {r.stderr}")
    return r.stdout


def bench(port, *args, password=None, timeout=120):
    """redis-benchmark -q against 127.0.0.1:port; fails on a non-zero exit."""
    cmd = ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port)]
    if password is not None:
        cmd += ["-a", password]
    subprocess.run(cmd + ["-q"] + list(args), check=True, capture_output=True, timeout=timeout)


def commandstats(port, password=None):
    """INFO commandstats as calls per command (subcommands counted under their command). The
    INFO that reads them is not in them."""
    calls = collections.Counter()
    for line in cli(port, "info", "commandstats", password=password).splitlines():
        m = re.match(r"cmdstat_([^:|]+)(?:\|[^:]+)?:calls=(\d+)", line)
        if m:
            calls[m.group(1)] += int(m.group(2))
    return calls


class RedisPortTaken(RuntimeError):
    """The redis-server exited before it answered, or another one answers on its port: the port
    was taken after free_port gave it out."""


def start_redis(port, work, password=None, start=subprocess.Popen, timeout=10.0):
    """A redis-server without persistence on 127.0.0.1:port, once it answers and is checked to
    be the one this call started; raises RuntimeError otherwise (RedisPortTaken when the port
    turned out to be taken)."""
    args = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no"]
    if password is not None:
        args += ["--requirepass", password]
    server = start(args + ["--dir", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + timeout
    pid = None
    while pid is None and server.poll() is None and time.monotonic() < end:
        m = re.search(r"process_id:(\d+)", cli(port, "info", "server", password=password))
        if m:
            pid = int(m.group(1))
        else:
            time.sleep(0.05)
    if pid == server.pid:
        return server
    exited = server.poll() is not None
    server.terminate()
    server.wait(timeout=10)
    if exited:
        raise RedisPortTaken(f"redis-server on port {port} exited (code {server.returncode})")
    if pid is None:
        raise RuntimeError(f"redis-server on port {port} did not start")
    raise RedisPortTaken(f"redis-server on port {port} is not ours (pid {pid}, ours {server.pid})")


def start_redis_on_free_port(work, password=None, start=subprocess.Popen, timeout=10.0):
    """start_redis on a port from free_port, as (server, port). Another test may take the port
    between free_port and the server's bind; the server is then started again on another port,
    up to five times."""
    for attempt in range(5):
        port = free_port()
        try:
            return start_redis(port, work, password, start, timeout), port
        except RedisPortTaken:
            if attempt == 4:
                raise


# --- tcpdump ---------------------------------------------------------------------------------
class NoCapture(Exception):
    """tcpdump could not start capturing; the text is its first line."""


def tcpdump_lo(pcap, port, buffer_kib=262144, packet_buffered=True, prefix=(),
               start=subprocess.Popen):
    """tcpdump recording `tcp port PORT` on lo into pcap, once it says it listens; its standard
    error stays open for the drop count. Raises NoCapture when it cannot capture."""
    args = ["tcpdump", "-i", "lo", "-s", "0"] + (["-U"] if packet_buffered else []) + [
        "-n", "--immediate-mode", "-B", str(buffer_kib), "-w", pcap, "tcp port %d" % port]
    dump = start(list(prefix) + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                 text=True)
    line = dump.stderr.readline()
    if "listening" not in line:
        dump.kill()
        dump.wait()
        raise NoCapture(line.strip())
    return dump


def kernel_drops(tail):
    """The kernel drops tcpdump reported at its end; -1 when it reported none."""
    m = re.search(r"(\d+) packets? dropped by kernel", tail)
    return int(m.group(1)) if m else -1


# --- child processes -------------------------------------------------------------------------
def child_env(ca, path=SYSTEM_PATH, sanitizers=False, **extra):
    """The environment of a program under test: a fixed PATH, SSL_CERT_FILE naming the test CA,
    with `sanitizers` the sanitizer options of this process (and no report of the threads the
    agent leaves running when it ends, by design), then `extra`."""
    env = {"PATH": path, "SSL_CERT_FILE": ca}
    if sanitizers:
        for name in SANITIZER_OPTIONS:
            if name in os.environ:
                env[name] = os.environ[name]
        env["TSAN_OPTIONS"] = ":".join(filter(None, [env.get("TSAN_OPTIONS"),
                                                     "report_thread_leaks=0"]))
    env.update(extra)
    return env


# --- the test aggregator ---------------------------------------------------------------------
class Lines:
    """Collects a process's output lines on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.t = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.t.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def all(self):
        with self.lock:
            return list(self.lines)


class Aggregator:
    """build/bin/test-aggregator on a Unix socket (binary frames) and/or UDP, started once it
    says it listens; its point lines ("... ts name value ...") collected as they come."""

    def __init__(self, binary, unix=None, udp=None, text=False, start=subprocess.Popen):
        args = [binary]
        if unix is not None:
            os.makedirs(os.path.dirname(unix), exist_ok=True)
            args += ["--unix", unix]
        if udp is not None:
            args += ["--udp", udp]
        if text:
            args.append("--text")
        self.proc = start(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = self.proc.stdout.readline()
        if not ready.startswith(("udp", "unix")):
            raise RuntimeError("test-aggregator did not start: %r" % ready)
        self.lines = Lines(self.proc.stdout)

    def points(self):
        """(name, value, timestamp) of every point so far."""
        pts = []
        for line in self.lines.all():
            f = line.split(" ")
            if len(f) == 6:
                pts.append((f[3], float(f[4]), int(f[2])))
        return pts

    def final_points(self, quiet=1.0):
        """Every point, once none has come for `quiet` seconds (what a program wrote before it
        ended may still wait in the socket); stops the aggregator."""
        count, since = -1, time.monotonic()
        while time.monotonic() - since < quiet:
            now = len(self.lines.all())
            if now != count:
                count, since = now, time.monotonic()
            time.sleep(0.1)
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.lines.t.join(timeout=10)
        return self.points()
