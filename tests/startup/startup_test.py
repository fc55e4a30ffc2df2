#!/usr/bin/env python3
"""The start-up's checks and derived settings, black-box, against a given program.

Usage: startup_test.py PROGRAM OPTIONS_TABLE
       startup_test.py --failure-rows PROGRAM    (only the rows that end the start-up: for the
                                                  agent itself, which runs once they all pass)

PROGRAM runs the start-up and, on success, prints its derived settings ("name=value"), every
option ("option name=value [source]") and the allowed CPUs of its threads ("thread T cpus=L").
It meets a fake hosted API of its own (tests/fakes/fake_api.py, HTTPS with certificates made by
openssl here, trusted through SSL_CERT_FILE), runs as root, as nobody (setpriv), as nobody with
the raw-network capability, and inside a private network namespace with a dummy interface.

Needs root (setpriv, ip netns); exit code 77 otherwise.
"""
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
from bm_harness import (CONFIG_PATH, HOST_ID, NOBODY, SKIP, FakeApi, child_env,  # noqa: E402
                        free_port, sh)

NOBODY_NET_RAW = NOBODY + ["--inh-caps=+net_raw", "--ambient-caps=+net_raw"]

FAILURES = []
PASSED = [0]
FAILURE_ROWS_ONLY = [False]


def check(cond, what, detail=""):
    if cond:
        PASSED[0] += 1
    else:
        FAILURES.append("%s\n    %s" % (what, detail.replace("\n", "\n    ")[:3000]))


class StartupApi(FakeApi):
    """The fake hosted API as the start-up meets it: by name, with a scripted configuration."""

    def __init__(self, d, token):
        super().__init__(d, token, host="localhost")

    def answer_config(self, answer):
        self.script("GET", CONFIG_PATH, [answer])

    def config(self, table):
        self.answer_config({"body": json.dumps(table),
                            "headers": [["Content-Type", "application/json"]]})


class Rig:
    def __init__(self, program, d, api, token):
        self.program = program
        self.dir = d
        self.api = api
        self.token = token
        self.runs = 0

    def run(self, args, user=None, env=None, token="cmdline", api_uri=None, wrap=None,
            with_defaults=True):
        """Runs the program; answers (exit code, standard output, standard error)."""
        argv = [self.program]
        if with_defaults:
            argv += ["-host-id=" + HOST_ID, "-api-uri=" + (api_uri or self.api.uri),
                     "-log-type=stderr", "-binding=127.0.0.1:6379"]
            if token == "cmdline":
                argv.append("-api-token=" + self.token)
        argv += args
        e = child_env(self.api.ca, HOME=self.dir)
        if token == "environ":
            e["BM_API_TOKEN"] = self.token
        e.update(env or {})
        prefix = (wrap or []) + (user or [])
        r = subprocess.run(prefix + argv, env=e, capture_output=True, text=True, timeout=60,
                           cwd=self.dir)
        self.runs += 1
        out = r.stdout + r.stderr
        check(self.token not in out, "the token appears in no output: %s" % " ".join(args), out)
        return r.returncode, r.stdout, r.stderr


def options_of(stdout):
    """option name -> (value, source) from the program's report."""
    out = {}
    for line in stdout.splitlines():
        m = re.match(r"option ([^=]+)=(.*) \[([a-z]*)\]$", line)
        if m:
            out[m.group(1)] = (m.group(2), m.group(3))
    return out


def settings_of(stdout):
    out = {}
    for line in stdout.splitlines():
        if line.startswith(("option ", "thread ")) or "=" not in line:
            continue
        k, v = line.split("=", 1)
        out[k] = v
    return out


def threads_of(stdout):
    return [line.split("cpus=", 1)[1] for line in stdout.splitlines() if line.startswith("thread ")]


def staircase(rig, d):
    """Every fault present at first; each row mends the fault the previous row stopped at."""
    api = rig.api
    helper = os.path.join(d, "helper-0755")
    with open(helper, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(helper, 0o755)
    missing = os.path.join(d, "no-such-helper")
    closed_port = free_port()

    # The state the rows change: options, user, and the fake API's answer.
    opts = {"host-id": "0", "pcap-helper": None, "proxy-uri": "ftp://x", "max-conn": "0",
            "aggr-bin-proto": "false", "log-type": "File", "binding": "",
            "binding-add-interfaces": "d0:6379", "capture-mode": "x",
            "query-audit-pattern": "(", "query-whitelist-pattern": "("}
    state = {"user": NOBODY, "token": None, "api_uri": None}
    api.answer_config({"status": 500})
    row_no = [0]

    def argv(extra=None):
        merged = dict(opts)
        merged.update(extra or {})
        return ["-%s=%s" % (k, v) for k, v in merged.items() if v is not None]

    def row(name, code, pattern, extra=None, user="same", never=(), level2=False, token="same"):
        row_no[0] += 1
        tok = state["token"] if token == "same" else token
        if tok == "alternate":
            tok = "cmdline" if row_no[0] % 2 else "environ"
        args = argv(extra)
        u = state["user"] if user == "same" else user
        for lvl in ([None, "2"] if level2 else [None]):
            a = args + (["-log-level=" + lvl] if lvl else [])
            c, out, err = rig.run(a, user=u, token=tok, api_uri=state["api_uri"])
            what = "%s%s" % (name, " (log-level 2)" if lvl else "")
            check(c == code, "%s: exit code %d" % (what, code), "got %d\n%s" % (c, err))
            check(re.search(pattern, err) is not None, "%s: %r" % (what, pattern), err)
            for text in never:
                check(text not in out + err, "%s: never %r" % (what, text), err)
            if lvl:
                check(re.search(r"\[FATAL\] pid\[\d+\] ", err) is not None,
                      "%s: the frame's fatal line" % what, err)

    row("no host-id", 1, r"host-id flag required\.")
    # -binding="" overrides the default binding; keep it empty until its own row.
    opts["host-id"] = HOST_ID
    row("no helper as nobody", 9, r"need to run as root / elevated admin", level2=True)
    opts["pcap-helper"] = helper
    row("helper of mode 0755", 9, re.escape(
        'pcap-helper "%s" invalid: File permissions for "%s" are "rwxr-xr-x" and that\'s more '
        'permissive than "rwxr-xr--"' % (helper, helper)), level2=True)
    opts["pcap-helper"] = missing
    row("missing helper", 9, re.escape(
        'pcap-helper "%s" invalid: Could not stat() file "%s": stat %s: no such file or directory'
        % (missing, missing, missing)), level2=True)
    row("dump file as nobody, no token", 3, r"api-token flag required\.",
        extra={"dump-file": os.path.join(d, "x.pcap")})
    state["user"] = NOBODY_NET_RAW
    row("raw-network capability, no token", 3, r"api-token flag required\.", level2=True)
    state["token"] = "alternate"
    row("proxy of an unknown scheme", 4, r"bad proxy: unknown scheme ftp", level2=True)
    row("proxy with a password", 4, r"bad proxy: .*xxxxx",
        extra={"proxy-uri": "socks5://u:Proxy-pw-1@127.0.0.1:x"}, never=("Proxy-pw-1",))
    opts["proxy-uri"] = None
    row("API answers 500", 7, r"failed to get config from the API: HTTP Status Code: 500 Internal "
        r"Server Error \[sending \d+ bytes\]", level2=True)
    state["api_uri"] = "https://localhost:%d/api" % closed_port
    row("API port closed", 7, r"failed to get config from the API: ")
    state["api_uri"] = None
    api.config({})

    ranges = [("max-conn", "0", "1 to 1000000"), ("max-conn", "1000001", "1 to 1000000"),
              ("capture-subsampling", "9", "0 to 8"), ("stream-length-limit", "-1", "0 or more"),
              ("max-query-slots", "0", "1 or more"), ("digest-queue-size", "0", "1 or more"),
              ("max-sample-slots", "1048589", "up to 1048588"),
              ("max-tag-slots", "1048589", "0 to 1048588"), ("max-tag-slots", "-1", "0 to 1048588"),
              ("sample-rate-limit", "1048589", "up to 1048588"),
              # libpcap takes these as C ints: no value may wrap on the way there.
              ("capture-buflen", "4294967297", "1 to 2147483647"),
              ("capture-buflen", "0", "1 to 2147483647"),
              ("capture-snaplen", "4294967296", "1 to 262144"),
              ("capture-snaplen", "262145", "1 to 262144"),
              ("capture-timeout", "2147483648", "0 to 2147483647"),
              ("capture-timeout", "-1", "0 to 2147483647")]
    opts["max-conn"] = None
    for name, value, allowed in ranges:
        line = re.escape('invalid value "%s" for flag -%s: value out of range (allowed %s)'
                         % (value, name, allowed))
        row("range %s=%s" % (name, value), 1, line, extra={name: value})
        api.config({name: value})
        row("range %s=%s from the API" % (name, value), 1, line)
        api.config({})
    row("text protocol over a unix socket", 1, r"plain over unix socket not yet supported")
    opts["aggr-bin-proto"] = None
    row("log type File", 1, r"illegal value for --log-type:File")
    row("log dir missing", 1, re.escape(os.path.join(d, "no-such-dir")),
        extra={"log-type": "file", "log-dir": os.path.join(d, "no-such-dir")})
    if not os.path.exists("/dev/log"):
        row("syslog without /dev/log", 1, r"Unix syslog delivery error",
            extra={"log-type": "syslog"})
    opts["log-type"] = "stderr"
    row("no binding, interface additions", 1, r"binding flag required\.")
    opts["binding-add-interfaces"] = None
    row("binding nonsense", 1, r"invalid binding nonsense", extra={"binding": "nonsense"})
    row("binding namespace", 1,
        re.escape("invalid binding namespace HN=0123456789ab@(10.0.0.5:6379)"),
        extra={"binding": "HN=0123456789ab@(10.0.0.5:6379)"})
    opts["binding"] = "127.0.0.1:6379"
    row("capture mode x", 1, r"Unknown capture mode")
    opts["capture-mode"] = "ASYNC"
    row("audit pattern", 1, r"Invalid audit pattern: ")
    opts["query-audit-pattern"] = None
    row("whitelist pattern", 1, r"Invalid whitelist pattern: ")
    opts["query-whitelist-pattern"] = None
    if FAILURE_ROWS_ONLY[0]:
        return
    row("all valid", 0, r"")
    c, out, err = rig.run(argv(), user=state["user"], token="environ")
    s = settings_of(out)
    check(c == 0 and s.get("capture-mode-code") == "1", "all valid: async capture", out + err)
    check(options_of(out).get("capture-mode") == ("async", "cmdline"),
          "all valid: capture-mode stored lower-cased", out)
    check(options_of(out).get("api-token") == ("<sensitive>", "environ"),
          "all valid: the token's source, never its value", out)


def fetched_config(rig):
    api = rig.api
    fetched = {"log-level": "6", "dyn-sample-text": "true", "api-token": "zzz-fetched",
               "pcap-helper": "/usr/local/bin/evil", "query-log": "/etc/cron.d/x",
               "api-uri": "https://198.51.100.7/api", "max-conn": "77"}
    api.config(fetched)
    for token in ("cmdline", "environ"):
        c, out, err = rig.run([], token=token)
        check(c == 0, "fetched: starts (%s)" % token, err)
        for name in ("api-token", "pcap-helper", "query-log", "api-uri"):
            line = (r"\[WARN\] pid\[\d+\] ignoring %s from the API configuration: only local "
                    r"sources may set it\n" % name)
            check(len(re.findall(line, err)) == 1, "fetched: one warning for %s" % name, err)
        for value in ("zzz-fetched", "/usr/local/bin/evil", "/etc/cron.d/x", "198.51.100.7"):
            check(value not in out + err, "fetched: %s is never shown" % value, out + err)
        o = options_of(out)
        check(o.get("max-conn") == ("77", "api"), "fetched: max-conn 77 from the API", str(o))
        check(o.get("dyn-sample-text") == ("false", ""), "fetched: dyn-sample-text stays",
              str(o.get("dyn-sample-text")))
        check(o.get("api-token") == ("<sensitive>", token), "fetched: token source " + token,
              str(o.get("api-token")))
        check(o.get("api-uri", ("", ""))[1] == "cmdline", "fetched: api-uri stays local",
              str(o.get("api-uri")))
        check(settings_of(out).get("log-level") == "6", "fetched: log level 6 applies", out)
    c, out, err = rig.run(["-dyn-sample-text=false"])
    check(options_of(out).get("dyn-sample-text") == ("false", "cmdline"),
          "fetched: dyn-sample-text keeps its own source", out)
    api.config({"max-conn": "0"})
    c, out, err = rig.run([])
    check(c == 1 and 'invalid value "0" for flag -max-conn: value out of range' in err,
          "fetched: max-conn 0 is out of range", err)
    api.config({})


def derived_settings(rig):
    rows = [
        (["-max-sample-length=0"], {"max-sample-length": "63488"}),
        (["-max-important-sample-length=1000", "-max-sample-length=4096"],
         {"max-important-sample-length": "4096", "max-sample-length": "4096"}),
        (["-max-digest-length=-1"], {"max-digest-length": "65000"}),
        (["-capture-subsampling=3"], {"subsampling-scale": "8"}),
        (["-capture-subsampling=3", "-subsample-scaling=false"], {"subsampling-scale": "1"}),
        (["-dyn-sample-text", "-disable-sampling"], {"disable-sampling": "false"}),
        ([], {"disable-caller-metrics": "true", "disable-db-metrics": "true",
              "disable-user-metrics": "true", "capture-mode-code": "2", "packet-limit": "100",
              "robust-rate-limit": "1", "robust-timeout-ns": "5000000000",
              "robust-retry-delay-ns": "0", "robust-print-stack": "true", "robust-logger": "true",
              "agent-name-for-metrics": "bm_redis_query", "report-incomplete-payload": "true",
              "extra-sample-filters": "dummy", "pattern-sample-filter": "dummy",
              "binding-description": "127.0.0.1:6379", "ipv6": "false",
              "denylisted-tags": "uuid", "collapsible-prefixes": "", "api-log": "true",
              "allowed-tag-names": "", "denied-tag-names": "uuid", "tagging-disabled": "false",
              "api-read-only": "false", "pcap-helper-checked": "<none>"}),
        (["-tag-allowlist=origin,db", "-tag-denylist=db", "-digest-stopwords=limit",
          "-digest-pfx-collapse=tmp_"],
         {"disable-caller-metrics": "false", "disable-db-metrics": "true",
          "disable-user-metrics": "true", "allowed-tag-names": "db,origin",
          "denied-tag-names": "db", "allowlisted-tags": "db,origin", "denylisted-tags": "db",
          "stopwords": "limit", "collapsible-prefixes": "tmp_"}),
        (["-disable-tagging"], {"tagging-disabled": "true"}),
        (["-dry-run", "-query-audit-pattern=^get", "-enable-audit-first-filter",
          "-debug-queries=1234567890123456 00000000000000ff", "-query-blacklist-pattern=x"],
         {"api-read-only": "true", "extra-sample-filters": "audit,audit-first,debug-queries(2)",
          "debug-query-ids": "255,1234567890123456", "pattern-sample-filter": "pattern"}),
        (["-support-ipv6=auto", "-binding=[::1]:6379"], {"ipv6": "true"}),
        (["-support-ipv6=false", "-binding=[::1]:6379"], {"ipv6": "false"}),
        (["-support-ipv6=true"], {"ipv6": "true"}),
    ]
    for args, want in rows:
        c, out, err = rig.run(args)
        s = settings_of(out)
        got = {k: s.get(k) for k in want}
        check(c == 0 and got == want, "derived: %s" % " ".join(args), "%r\n%s" % (got, err))

    c, out, err = rig.run([])
    for tag in ("db", "user", "origin"):
        check(err.count("Disabling '%s' query tag metrics" % tag) == 1,
              "derived: the %s tag line with the default lists" % tag, err)
    o = options_of(out)
    check(o.get("aggr-uri", ("",))[0] ==
          "/var/run/brindlemoor/brindlemoor/bm-aggregator/ipc.frame,127.0.0.1:8034",
          "derived: the default aggregator list", str(o.get("aggr-uri")))
    check(o.get("max-digest-length") == ("2048", ""), "derived: max-digest-length default", out)
    c, out, err = rig.run(["-max-digest-length=-1", "-run-dir=/r"])
    o = options_of(out)
    check(o.get("max-digest-length") == ("65000", "cmdline"), "derived: clamp in the report", out)
    check(o.get("aggr-uri", ("",))[0] == "/r/brindlemoor/bm-aggregator/ipc.frame,127.0.0.1:8034",
          "derived: run-dir in the aggregator list", str(o.get("aggr-uri")))

    c, out, err = rig.run(["-dump-file=x", "-pcap-helper=/no/such/helper"], user=NOBODY)
    s, o = settings_of(out), options_of(out)
    check(c == 0 and s.get("pcap-helper-checked") == "<none>" and
          o.get("pcap-helper", ("?",))[0] == "", "derived: dump file as nobody clears the helper",
          out + err)

    helper = os.path.join(rig.dir, "helper-0750")
    shutil.copy("/bin/true", helper)
    os.chmod(helper, 0o750)
    c, out, err = rig.run(["-pcap-helper=" + helper], user=NOBODY)
    check(c == 0 and settings_of(out).get("pcap-helper-checked") == helper,
          "derived: a helper of mode 0750 passes for nobody", out + err)
    c, out, err = rig.run(["-pcap-helper=" + helper])
    check(c == 0 and settings_of(out).get("pcap-helper-checked") == "<none>" and
          options_of(out).get("pcap-helper", ("?",))[0] == "",
          "derived: root ignores the helper", out + err)

    # The log file: the cleaned join of the directory and "<name>_<host>.log", standard output
    # captured into it; a size in megabytes too large to multiply is taken as "never rotate".
    logs = os.path.join(rig.dir, "logs")
    os.makedirs(logs, exist_ok=True)
    c, out, err = rig.run(["-log-type=file", "-log-dir=" + logs + "//",
                           "-log-max-size=9223372036854775807"])
    path = os.path.join(logs, "du-derur-uvadu_%s.log" % HOST_ID)
    text = open(path).read() if os.path.exists(path) else ""
    check(c == 0 and out == "" and "binding-description=127.0.0.1:6379" in text and
          "Disabling 'origin' query tag metrics" in text,
          "derived: the log file takes the log lines and standard output", "%s\n%s" % (err, text))

    # An empty directory is the working directory, never the file-system root.
    stale = "/du-derur-uvadu_%s.log" % HOST_ID
    root_log_before = os.path.exists(stale)
    bare = os.path.join(rig.dir, "du-derur-uvadu_%s.log" % HOST_ID)
    c, out, err = rig.run(["-log-type=file", "-log-dir="])
    text = open(bare).read() if os.path.exists(bare) else ""
    check(c == 0 and "binding-description=127.0.0.1:6379" in text and
          os.path.exists(stale) == root_log_before,
          "derived: an empty log-dir logs in the working directory", "%s\n%s" % (err, text))
    if not root_log_before and os.path.exists(stale):
        os.remove(stale)

    # The real parameter-store client reads a prefix: without credentials it says so.
    c, out, err = rig.run(["-parameter-store-prefix=/bm/"],
                          env={"AWS_EC2_METADATA_DISABLED": "true", "AWS_REGION": "us-east-1"})
    check(c == 1 and "ssm: no AWS credentials found" in err,
          "derived: the parameter store is read with the real client", err)

    c, out, err = rig.run(["-num-procs=2"])
    threads = threads_of(out)
    ncpu = len(os.sched_getaffinity(0))
    want = "0-1" if ncpu >= 2 else "0"
    check(c == 0 and threads and all(t == want for t in threads) and
          len(sorted(os.sched_getaffinity(0))[:2]) >= 1,
          "derived: num-procs 2 holds every thread", "%r\n%s" % (threads, err))
    if 3 in os.sched_getaffinity(0):
        c, out, err = rig.run(["-num-procs=2"], wrap=["taskset", "-c", "3"])
        threads = threads_of(out)
        check(c == 0 and threads and all(t == "3" for t in threads),
              "derived: num-procs 2 under taskset -c 3", "%r\n%s" % (threads, err))
    c, out, err = rig.run(["-num-procs=0"], wrap=["taskset", "-c", "1,3"])
    threads = threads_of(out)
    check(c == 0 and threads and all(t == "1,3" for t in threads),
          "derived: num-procs 0 changes nothing", "%r\n%s" % (threads, err))


def interface_bindings(rig):
    ns = "bmstartup%d" % os.getpid()
    try:
        sh("ip", "netns", "add", ns)
        # A dummy interface; a veth pair (peer without addresses) where the kernel has no dummy.
        if subprocess.run(["ip", "-n", ns, "link", "add", "d0", "type", "dummy"],
                          capture_output=True).returncode != 0:
            sh("ip", "-n", ns, "link", "add", "d0", "type", "veth", "peer", "name", "p0")
            sh("ip", "-n", ns, "link", "set", "p0", "up")
        for cmd in (["ip", "-n", ns, "addr", "add", "10.77.0.5/24", "dev", "d0"],
                    ["ip", "-n", ns, "link", "set", "d0", "up"],
                    ["ip", "-n", ns, "link", "set", "lo", "up"]):
            sh(*cmd)
        c, out, err = rig.run(["-fetch-config=false", "-binding-add-interfaces=d0:06379,d0:0"],
                              wrap=["ip", "netns", "exec", ns])
        s = settings_of(out)
        check(c == 0 and s.get("binding-description") == "127.0.0.1:6379,10.77.0.5:06379",
              "interfaces: the added binding keeps the port as written", out + err)
        check(re.search(r'\[WARN\] pid\[\d+\] parseIfaceBinding: invalid interface/port in '
                        r'"d0:06379,d0:0"; result=\[10\.77\.0\.5:06379\]\n', err) is not None,
              "interfaces: the warning", err)
        c, out, err = rig.run(["-fetch-config=false", "-binding=", "-binding-add-interfaces=d0:6379"],
                              wrap=["ip", "netns", "exec", ns])
        check(c == 1 and "binding flag required." in err,
              "interfaces: binding required before the additions", err)
        c, out, err = rig.run(["-fetch-config=false", "-binding-add-interfaces=d.:6379,lo:6379"],
                              wrap=["ip", "netns", "exec", ns])
        check(c == 0 and 'parseIfaceBinding: "d.:6379,lo:6379" -> [10.77.0.5:6379]' in err and
              settings_of(out).get("binding-description") == "127.0.0.1:6379,10.77.0.5:6379",
              "interfaces: a valid list, loopback adds nothing", out + err)
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def help_table(rig, table_path):
    want = {}
    with open(table_path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            name, default, hidden, help_text = line.rstrip("\n").split("\t")
            want[name] = (default, hidden == "hidden", help_text)
    check(len(want) == 83, "help: the table lists 83 options", str(len(want)))

    def parse(text):
        got = {}
        lines = text.split("\n\n  Flag", 1)[0].splitlines()
        i = 0
        while i < len(lines):
            m = re.match(r'  -([a-z0-9-]+)=("(?:[^"\\]|\\.)*")(.*)$', lines[i])
            i += 1
            if not m:
                continue
            rest = m.group(3).strip()
            if not rest and i < len(lines):
                rest = lines[i].strip()
                i += 1
            got[m.group(1)] = (json.loads(m.group(2)), rest)
        return got

    c, secret, err = rig.run(["-help-secret"], with_defaults=False)
    check(c == 0, "help: -help-secret exits 0", err)
    c, public, err = rig.run(["-help"], with_defaults=False)
    check(c == 0, "help: -help exits 0", err)
    all_options, shown = parse(secret), parse(public)
    got = {}
    for name in want:
        if name in all_options:
            default, help_text = all_options[name]
            got[name] = (default, name not in shown, help_text)
    for name in sorted(want):
        check(got.get(name) == want[name], "help: %s" % name,
              "want %r\ngot  %r" % (want[name], got.get(name)))
    for name in ("query-log", "max-sample-length"):
        check(name in all_options and name not in shown, "help: %s is hidden" % name, public)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--failure-rows":
        FAILURE_ROWS_ONLY[0] = True
        del sys.argv[1]
        sys.argv.append("")
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("ip"):
        print("skipped: needs root, setpriv and ip")
        return SKIP
    program = os.path.abspath(sys.argv[1])
    d = tempfile.mkdtemp(prefix="bm_startup")
    os.chmod(d, 0o755)
    token = "tok-" + secrets.token_hex(12)
    api = StartupApi(d, token)
    try:
        rig = Rig(program, d, api, token)
        api.config({})
        if FAILURE_ROWS_ONLY[0]:
            staircase(rig, d)
            return finish(rig)
        help_table(rig, sys.argv[2])
        staircase(rig, d)
        api.config({})
        fetched_config(rig)
        derived_settings(rig)
        interface_bindings(rig)
    finally:
        api.stop()
        shutil.rmtree(d, ignore_errors=True)
    return finish(rig)


def finish(rig):
    for f in FAILURES:
        print("FAIL: " + f)
    print("startup: %d passed, %d failed (%d runs)" % (PASSED[0], len(FAILURES), rig.runs))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
