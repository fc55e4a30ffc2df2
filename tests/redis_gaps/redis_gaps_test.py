#!/usr/bin/env python3
"""Client streams with a gap through the capture road: a gap loses only what it removes.

  fixtures   the recorded captures of testdata/ (see its README), replayed by pipeline-replay in
             the sync, auto and async capture modes: pipe-gap.pcap gives the events of
             pipe-whole.pcap less the two commands whose bytes were removed and the two sentinel
             connections, capture times and durations included; reassembly-carry-gap.pcap gives
             LPUSH and GET timed by the answer that acknowledges them.

  generated  a redis-cli --pipe stream of mixed commands to a redis-server of our own on a free
             lo port, recorded with tcpdump, then rewritten with the bytes of one client segment
             removed, at many places (the first segment, the last one, and segments between; the
             whole segment, its start up to a command boundary inside it, its start up to the
             inside of a command, its end from a command boundary or from inside a command), each
             replayed in every capture mode. Where the gap ends at a command boundary the events
             are exactly the commands whose bytes are all on the wire. Where it ends inside a
             command, the commands lost besides those the gap cut are the ones right after it and
             start before the next message (the first client bytes after the server's next
             answer); nothing after that is lost. Commands after the gap's message keep the
             capture times and durations of the whole recording. Exit code 77 (skipped) unless
             root with redis-server, redis-cli and tcpdump.

Usage: redis_gaps_test.py fixtures|generated PIPELINE_REPLAY
"""

import csv
import io
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "lib"))
from bm_harness import (SKIP, NoCapture, kernel_drops, resp, skip_reason,  # noqa: E402
                        start_redis_on_free_port, tcpdump_lo)

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")
MODES = ("sync", "auto", "async")
PIPE_VERBS = {"set", "get", "incr", "hset", "rpush", "sadd"}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def replay(tool, port, pcap, mode):
    """The events of one replay: (timestamp_ns, verb, duration_ns, origin, text) each."""
    r = subprocess.run([tool, "--binding", f"127.0.0.1:{port}", "--capture-mode", mode,
                        "--keep-text", pcap],
                       capture_output=True, text=True, errors="replace", timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"{pcap} {mode}: exit code {r.returncode}: {r.stderr}")
    return [(int(row[0]), row[1], int(row[3]), row[4], row[6])
            for row in csv.reader(io.StringIO(r.stdout))]


# --- the recorded fixtures ---------------------------------------------------------------------

def fixtures(tool):
    def path(name):
        return os.path.join(TESTDATA, name)

    for mode in MODES:
        whole = replay(tool, 6390, path("pipe-whole.pcap"), mode)
        gap = replay(tool, 6390, path("pipe-gap.pcap"), mode)
        check(len(whole) == 60003, f"{mode}: pipe-whole.pcap gives {len(whole)} events")
        check(len(gap) == 59999, f"{mode}: pipe-gap.pcap gives {len(gap)} events, not 59999")
        verbs = [e[1] for e in gap]
        check(verbs.count("echo") == 1 and
              sum(v in PIPE_VERBS for v in verbs) == 59998,
              f"{mode}: pipe-gap.pcap verbs {sorted(set(verbs))}")
        pipe_origin = gap[0][3] if gap else None
        main = [e for e in whole if e[3] == pipe_origin]
        check(len(whole) - len(main) == 2, f"{mode}: {len(whole) - len(main)} sentinel events")
        removed = [e[4] for e in main[19890:19892]]
        check(removed == ["SET hr:p:19890 v19890", "INCR hr:p:n"],
              f"{mode}: the commands of the removed bytes are {removed}")
        expected = main[:19890] + main[19892:]
        if gap != expected:
            first = next((i for i, (a, b) in enumerate(zip(gap, expected)) if a != b),
                         min(len(gap), len(expected)))
            check(False, f"{mode}: pipe-gap.pcap differs from pipe-whole.pcap less the removed "
                         f"commands from event {first} on: "
                         f"{gap[first:first + 2]} != {expected[first:first + 2]}")

        carried = replay(tool, 34103, path("reassembly-carry.pcap"), mode)
        carry_gap = replay(tool, 34103, path("reassembly-carry-gap.pcap"), mode)
        want = [e for e in carried if e[1] not in ("incr", "hset")]
        check(len(carried) == 8, f"{mode}: reassembly-carry.pcap gives {len(carried)} events")
        check(carry_gap == want,
              f"{mode}: reassembly-carry-gap.pcap gives {carry_gap}, not {want}")
        timed = [(e[1], e[2]) for e in carry_gap[3:5]]
        check(timed == [("lpush", 50000), ("get", 50000)],
              f"{mode}: after the gap {timed}, not LPUSH and GET with 50 us")


# --- the generated recording -------------------------------------------------------------------

def pipe_stream(n):
    """n mixed commands, each with a text of its own; a few values span segments."""
    out = []
    for i in range(n):
        k = i % 6
        if k == 0:
            out.append(resp("SET", f"g:{i}", b"v" * (3000 if i % 500 == 0 else 1 + i % 40)))
        elif k == 1:
            out.append(resp("GET", f"g:{i - 1}"))
        elif k == 2:
            out.append(resp("INCR", f"n:{i}"))
        elif k == 3:
            out.append(resp("HSET", f"h:{i % 7}", f"f{i}", i))
        elif k == 4:
            out.append(resp("RPUSH", f"l:{i % 5}", f"x{i}"))
        else:
            out.append(resp("SADD", f"s:{i % 3}", f"m{i}"))
    return b"".join(out)


def commands_of(stream):
    """(start, end, text) of every command in a RESP stream of arrays of bulk strings; the text
    is the words joined by blanks, as the events carry it."""
    out = []
    at = 0
    while at < len(stream):
        start = at
        line_end = stream.index(b"\r\n", at)
        count = int(stream[at + 1:line_end])
        at = line_end + 2
        words = []
        for _ in range(count):
            line_end = stream.index(b"\r\n", at)
            size = int(stream[at + 1:line_end])
            words.append(stream[line_end + 2:line_end + 2 + size].decode())
            at = line_end + 2 + size + 2
        out.append((start, at, " ".join(words)))
    return out


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    if linktype != 1:
        raise RuntimeError(f"{path}: link type {linktype}, not Ethernet")
    frames = []
    at = 24
    while at + 16 <= len(data):
        sec, frac, caplen, length = struct.unpack(endian + "IIII", data[at:at + 16])
        frames.append([sec, frac, data[at + 16:at + 16 + caplen], length - caplen])
        at += 16 + caplen
    return data[:24], endian, frames


def tcp_of(frame):
    """(ip_offset, tcp_offset, payload_offset, sport, dport, seq, ack) of an Ethernet IPv4 TCP
    frame, or None."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
        return None
    ip = 14
    tcp = ip + (frame[ip] & 0x0F) * 4
    total = struct.unpack(">H", frame[ip + 2:ip + 4])[0]
    sport, dport, seq, ack = struct.unpack(">HHII", frame[tcp:tcp + 12])
    payload = tcp + (frame[tcp + 12] >> 4) * 4
    return ip, tcp, payload, ip + total, sport, dport, seq, ack


def write_pcap(path, header, endian, frames):
    with open(path, "wb") as f:
        f.write(header)
        for sec, frac, frame, cut in frames:
            f.write(struct.pack(endian + "IIII", sec, frac, len(frame), len(frame) + cut))
            f.write(frame)


def without(frame, keep_from, keep_to):
    """The frame with only payload bytes [keep_from, keep_to) left (Seq moved on to the first
    one kept; checksums are not looked at by the replay)."""
    ip, tcp, payload, end, _, _, seq, _ = tcp_of(frame)
    body = frame[payload:end][keep_from:keep_to]
    head = bytearray(frame[:payload])
    struct.pack_into(">H", head, ip + 2, payload - ip + len(body))
    struct.pack_into(">I", head, tcp + 4, (seq + keep_from) & 0xFFFFFFFF)
    return bytes(head) + body


def record(work):
    """Records the --pipe stream; answers (port, pcap path, the stream's bytes)."""
    server, port = start_redis_on_free_port(work)
    try:
        stream = pipe_stream(20000)
        data = os.path.join(work, "commands.resp")
        with open(data, "wb") as f:
            f.write(stream)
        pcap = os.path.join(work, "whole.pcap")
        first = ["chrt", "-f", "50"] if shutil.which("chrt") else []
        for attempt in range(4):
            try:
                dump = tcpdump_lo(pcap, port, packet_buffered=False, prefix=first)
            except NoCapture as e:
                raise RuntimeError(f"tcpdump cannot capture on lo: {e}")
            try:
                with open(data, "rb") as f:
                    subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(port), "--pipe"],
                                   stdin=f, check=True, capture_output=True, timeout=60)
                # Everything is written once the recording stops growing.
                size = -1
                while os.path.getsize(pcap) != size:
                    size = os.path.getsize(pcap)
                    time.sleep(0.3)
            finally:
                dump.send_signal(signal.SIGINT)
                _, tail = dump.communicate(timeout=30)
            if kernel_drops(tail) == 0:
                return port, pcap, stream
            print(f"attempt {attempt + 1}: tcpdump dropped {kernel_drops(tail)}", flush=True)
        raise RuntimeError("every recording lost packets")
    finally:
        server.terminate()
        server.wait(timeout=10)


def generated(tool):
    work = tempfile.mkdtemp(prefix="redis-gaps-")
    try:
        port, pcap, stream = record(work)
        header, endian, frames = read_pcap(pcap)
        # The client's data segments in capture order (frame index, stream offset, length) and
        # the frames that carry server bytes.
        client = []
        server_frames = []
        isn = None
        for i, (_, _, frame, _) in enumerate(frames):
            t = tcp_of(frame)
            if t is None:
                continue
            _, _, payload, end, sport, dport, seq, _ = t
            if dport == port and sport != port and frame[t[1] + 13] & 0x02:
                isn = seq + 1
            elif dport == port and end > payload and isn is not None:
                client.append((i, (seq - isn) & 0xFFFFFFFF, end - payload))
            elif sport == port and end > payload:
                server_frames.append(i)
        # The bytes on the wire; a loopback capture on several CPUs may show a segment before
        # the one ahead of it, or a resend.
        wire = b""
        for i, off, n in sorted(client, key=lambda c: c[1]):
            t = tcp_of(frames[i][2])
            check(off <= len(wire), f"client bytes {len(wire)}..{off} are not in the recording")
            wire += frames[i][2][t[2]:t[3]][len(wire) - off:]
        check(wire.startswith(stream), "the recording does not hold the stream sent")
        if failures:
            return
        commands = commands_of(stream)
        boundaries = {c[0] for c in commands} | {len(stream)}

        # mode -> text -> (capture time, duration) in the whole recording.
        timing = {}
        for mode in MODES:
            base = replay(tool, port, pcap, mode)
            check([e[4] for e in base[:-1]] == [c[2] for c in commands],
                  f"{mode}: the whole recording gives {len(base)} events, not the "
                  f"{len(commands) + 1} commands sent")
            if failures:
                return
            timing[mode] = {e[4]: (e[0], e[2]) for e in base}

        # Segments to cut: the first, the last of the commands, and spread between.
        pick = sorted({0, len(client) - 2, len(client) - 1} |
                      {len(client) * k // 4 for k in range(1, 4)})
        cases = []
        for ci in pick:
            fi, off, n = client[ci]
            if any(j != ci and o < off + n and off < o + m for j, (_, o, m) in enumerate(client)):
                continue  # resent: the gap would not be one
            cases.append((ci, "whole segment", 0, n))
            inside = [b - off for b in sorted(boundaries) if off < b < off + n]
            if inside:
                cases.append((ci, "start to a command boundary", 0, inside[0]))
                cases.append((ci, "start to inside a command", 0, inside[0] + 7))
                cases.append((ci, "end from a command boundary", inside[-1], n))
                cases.append((ci, "end from inside a command", inside[-1] - 5, n))
        tested = 0
        for ci, what, cut_from, cut_to in cases:
            fi, off, n = client[ci]
            cut_to = min(cut_to, n)
            if cut_from < 0 or cut_from >= cut_to:
                continue
            gap_start, gap_end = off + cut_from, off + cut_to
            kept_frames = list(frames)
            if cut_from == 0 and cut_to == n:
                del kept_frames[fi]
            elif cut_from == 0:
                kept_frames[fi] = kept_frames[fi][:2] + [without(frames[fi][2], cut_to, n),
                                                         frames[fi][3]]
            else:
                kept_frames[fi] = kept_frames[fi][:2] + [without(frames[fi][2], 0, cut_from),
                                                         frames[fi][3]]
            cut = os.path.join(work, "cut.pcap")
            write_pcap(cut, header, endian, kept_frames)
            label = f"segment {ci} of {len(client)}, {what} (bytes {gap_start}..{gap_end})"
            tested += 1
            check_cut(tool, port, cut, label, commands, gap_start, gap_end,
                      gap_end in boundaries, next_message(client, server_frames, fi), timing)
        check(tested >= 20, f"only {tested} cuts were made")
        print(f"{tested} cuts, each in {len(MODES)} capture modes", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def next_message(client, server_frames, fi):
    """The stream offset of the first client bytes after the server's next answer that follows
    frame fi, or None."""
    answer = next((s for s in server_frames if s > fi), None)
    if answer is None:
        return None
    return next((off for i, off, _ in client if i > answer), None)


def check_cut(tool, port, pcap, label, commands, gap_start, gap_end, at_boundary, next_start,
              timing):
    # Commands whose bytes are all on the wire, in order; the closing ECHO is on it too.
    kept = [c for c in commands if c[1] <= gap_start or c[0] >= gap_end]
    after = sum(1 for c in kept if c[1] <= gap_start)
    later = {c[2] for c in kept if next_start is not None and c[0] >= next_start}
    for mode in MODES:
        events = replay(tool, port, pcap, mode)
        texts = [e[4] for e in events if not e[4].startswith("ECHO ")]
        retimed = [e for e in events if e[4] in later and (e[0], e[2]) != timing[mode][e[4]]]
        check(not retimed, f"{label}, {mode}: {len(retimed)} commands after the gap's message "
                           f"timed otherwise than in the whole recording, the first {retimed[:1]} "
                           f"for {timing[mode][retimed[0][4]] if retimed else None}")
        want = [c[2] for c in kept]
        if at_boundary:
            check(texts == want, f"{label}, {mode}: {diff(texts, want)}")
            continue
        # Inside a command: a run of commands right after the gap may be lost too, as long as
        # it lies before the next message.
        lost = len(want) - len(texts)
        ok = (0 <= lost and texts[:after] == want[:after] and
              texts[after:] == want[after + lost:])
        if ok and lost > 0:
            last_lost = kept[after + lost - 1]
            ok = next_start is not None and last_lost[0] < next_start
        check(ok, f"{label}, {mode}: {lost} more commands lost: {diff(texts, want)}")


def diff(got, want):
    if got == want:
        return "same"
    first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                 min(len(got), len(want)))
    def short(texts):
        return [t if len(t) <= 40 else t[:40] + "..." for t in texts]
    return (f"{len(got)} events, {len(want)} wanted; from {first} on "
            f"{short(got[first:first + 2])} != {short(want[first:first + 2])}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("fixtures", "generated"):
        print(__doc__, file=sys.stderr)
        return 2
    tool = sys.argv[2]
    if sys.argv[1] == "fixtures":
        fixtures(tool)
    else:
        why = skip_reason(["redis-server", "redis-cli", "tcpdump"],
                          "recording lo needs root")
        if why:
            print("SKIP:", why)
            return SKIP
        generated(tool)
    if failures:
        print(f"{len(failures)} failures", flush=True)
        return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
