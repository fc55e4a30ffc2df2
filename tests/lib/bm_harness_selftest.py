#!/usr/bin/env python3
"""Checks of the shared harness itself: a redis-server whose port was taken after free_port gave
it out exits, and start_redis_on_free_port starts it again on another port."""
import shutil
import socket
import sys
import tempfile
import time

import bm_harness as h


def main():
    for tool in ("redis-server", "redis-cli"):
        if shutil.which(tool) is None:
            print("skipped:", tool, "not installed")
            return h.SKIP
    held = socket.socket()
    held.bind(("127.0.0.1", 0))  # bound, not listening: the server cannot bind it
    taken = held.getsockname()[1]
    work = tempfile.mkdtemp(prefix="bm_harness_selftest_")

    t0 = time.monotonic()
    try:
        h.start_redis(taken, work)
        print("a server on a taken port came up")
        return 1
    except h.RedisPortTaken as e:
        print("taken port:", e)
    if time.monotonic() - t0 > 5:
        print("the exit of a server on a taken port was waited out")
        return 1

    given = []
    free_port = h.free_port

    def first_taken(kind=socket.SOCK_STREAM):
        given.append(taken if not given else free_port(kind))
        return given[-1]

    h.free_port = first_taken
    try:
        server, port = h.start_redis_on_free_port(work)
    finally:
        h.free_port = free_port
    try:
        if len(given) != 2 or port == taken or port != given[1]:
            print("not started again on another port:", given, port)
            return 1
    finally:
        server.terminate()
        server.wait(timeout=10)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
