#!/usr/bin/env python3
"""A client load with the key variety of a real application, for the capture road's benchmark.

Usage: mixed_load.py PORT COMMANDS [CLIENTS]

CLIENTS connections (default 8), one process each, send COMMANDS commands in all to the
redis-server on 127.0.0.1:PORT and read every reply: pipelined batches of 1 to 64 commands (half of
them a single command), so requests arrive alone and in runs, in one segment and across several.
The commands mix 23 verbs (GET and SET the most frequent; hashes, lists, sets, sorted sets,
counters, expiries, MGET and DEL with several keys, SCAN), keys of a dozen shapes with many
distinct values each (user:N:profile, session:<hex>, order:<date>:N, cache:/path?query,
Tenant:Kind:N with capitals, bare numbers and hexadecimal strings, ...) and values of mixed sizes
(mostly short, some of a few hundred bytes, a few of several kilobytes). The same seed gives the
same commands.
"""
import multiprocessing
import random
import socket
import sys

WORDS = ("alpha", "beta", "gamma", "delta", "omega", "red", "blue", "green", "north", "south",
         "cart", "order", "item", "price", "stock", "home", "search", "about", "api", "v2")
TENANTS = ("Acme", "globex", "Initech", "umbrella", "hooli", "Stark")
PAGES = ("/", "/index.html", "/products", "/products/list", "/cart", "/api/v2/items",
         "/search", "/blog/2026/12/post")


def hexid(rnd, n):
    return "%0*x" % (n, rnd.getrandbits(4 * n))


def key(rnd):
    """One key of a randomly chosen shape."""
    k = rnd.randrange(13)
    if k == 0:
        return "user:%d" % rnd.randrange(200000)
    if k == 1:
        return "user:%d:profile" % rnd.randrange(200000)
    if k == 2:
        return "session:%s" % hexid(rnd, 32)
    if k == 3:
        return "order:2026-%02d-%02d:%d" % (rnd.randrange(1, 13), rnd.randrange(1, 29),
                                           rnd.randrange(100000))
    if k == 4:
        return "cache:%s?page=%d&sort=%s" % (rnd.choice(PAGES), rnd.randrange(50),
                                             rnd.choice(WORDS))
    if k == 5:
        return "%s:%s:%d" % (rnd.choice(TENANTS), rnd.choice(("Cart", "Invoice", "Seat")),
                             rnd.randrange(50000))
    if k == 6:
        return str(rnd.randrange(10 ** 9))
    if k == 7:
        return hexid(rnd, 16)
    if k == 8:
        return "rate:ip:10.%d.%d.%d" % (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))
    if k == 9:
        return "product%d:%s" % (rnd.randrange(10000), rnd.choice(WORDS))
    if k == 10:
        return "{shard%d}:queue:%s" % (rnd.randrange(64), rnd.choice(WORDS))
    if k == 11:
        return "lock:job:%s-%d" % (rnd.choice(WORDS), rnd.randrange(1000))
    return "feature_flags"


def value(rnd):
    """A value: mostly short, some of a few hundred bytes, a few of several kilobytes."""
    r = rnd.random()
    if r < 0.35:
        return str(rnd.randrange(10 ** rnd.randrange(1, 10)))
    if r < 0.75:
        return " ".join(rnd.choice(WORDS) for _ in range(rnd.randrange(1, 6)))
    if r < 0.97:
        n = rnd.randrange(64, 1024)
        body = '{"id":%d,"name":"%s","tags":[%s],"pad":"' % (
            rnd.randrange(10 ** 6), rnd.choice(WORDS),
            ",".join('"%s"' % rnd.choice(WORDS) for _ in range(3)))
        return body + "x" * max(0, n - len(body) - 2) + '"}'
    return hexid(rnd, 8) * (rnd.randrange(1024, 8192) // 8)


def field(rnd):
    return rnd.choice(("name", "email", "visits", "last_seen", "plan", "f%d" % rnd.randrange(50)))


def member(rnd):
    return rnd.choice((rnd.choice(WORDS), "m%d" % rnd.randrange(5000), hexid(rnd, 8)))


def command(rnd):
    """One command as a list of words."""
    r = rnd.random() * 100
    if r < 30:
        return ["GET", key(rnd)]
    if r < 42:
        return ["SET", key(rnd), value(rnd)]
    if r < 47:
        return ["SET", key(rnd), value(rnd), "EX", str(rnd.randrange(60, 86400))]
    if r < 52:
        return ["HGET", "h:" + key(rnd), field(rnd)]
    if r < 56:
        return ["HSET", "h:" + key(rnd), field(rnd), value(rnd)]
    if r < 58:
        return ["HGETALL", "h:" + key(rnd)]
    if r < 59:
        words = ["HMSET", "h:" + key(rnd)]
        for _ in range(rnd.randrange(1, 5)):
            words += [field(rnd), value(rnd)]
        return words
    if r < 63:
        return ["INCR", "counter:" + key(rnd)]
    if r < 65:
        return ["INCRBY", "counter:" + key(rnd), str(rnd.randrange(1, 1000))]
    if r < 68:
        return ["EXPIRE", key(rnd), str(rnd.randrange(10, 3600))]
    if r < 69:
        return ["TTL", key(rnd)]
    if r < 71:
        return ["EXISTS", key(rnd)]
    if r < 73:
        return ["DEL"] + [key(rnd) for _ in range(rnd.randrange(1, 4))]
    if r < 77:
        return ["MGET"] + [key(rnd) for _ in range(rnd.randrange(2, 11))]
    if r < 80:
        return ["LPUSH", "list:" + key(rnd), value(rnd)]
    if r < 82:
        return ["LRANGE", "list:" + key(rnd), "0", str(rnd.randrange(1, 20))]
    if r < 84:
        return ["ZADD", "zset:" + rnd.choice(WORDS), str(rnd.randrange(10 ** 6)), member(rnd)]
    if r < 86:
        return ["ZRANGE", "zset:" + rnd.choice(WORDS), "0", str(rnd.randrange(1, 10)),
                "WITHSCORES"]
    if r < 87:
        return ["ZSCORE", "zset:" + rnd.choice(WORDS), member(rnd)]
    if r < 90:
        return ["SADD", "set:" + key(rnd), member(rnd)]
    if r < 92:
        return ["SISMEMBER", "set:" + key(rnd), member(rnd)]
    if r < 93:
        return ["SMEMBERS", "set:" + key(rnd)]
    if r < 94:
        return ["SCAN", str(rnd.randrange(1 << 20)), "MATCH", key(rnd)[:5] + "*", "COUNT", "100"]
    if r < 97:
        return ["get", key(rnd)]  # lower case, as some clients send it
    return ["PING"]


def encode(words):
    out = [b"*%d\r\n" % len(words)]
    for w in words:
        b = w.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


def skip_reply(buf, i):
    """The position after the whole reply at buf[i:], or -1 when it has not all arrived."""
    pending = 1
    while pending:
        e = buf.find(b"\r\n", i)
        if e < 0:
            return -1
        t = buf[i:i + 1]
        pending -= 1
        if t == b"$":
            n = int(buf[i + 1:e])
            i = e + 2
            if n >= 0:
                if len(buf) < i + n + 2:
                    return -1
                i += n + 2
            continue
        if t == b"*":
            n = int(buf[i + 1:e])
            pending += max(n, 0)
        i = e + 2
    return i


def client(args):
    port, count, seed = args
    rnd = random.Random(seed)
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf, pos, sent = b"", 0, 0
    while sent < count:
        r = rnd.random()
        batch = 1 if r < 0.5 else rnd.randrange(2, 9) if r < 0.85 else rnd.choice((16, 32, 64))
        batch = min(batch, count - sent)
        s.sendall(b"".join(encode(command(rnd)) for _ in range(batch)))
        sent += batch
        for _ in range(batch):
            while True:
                j = skip_reply(buf, pos)
                if j >= 0:
                    pos = j
                    break
                chunk = s.recv(1 << 16)
                if not chunk:
                    raise RuntimeError("the server closed the connection")
                buf = buf[pos:] + chunk
                pos = 0
    s.close()
    return sent


def main():
    port, total = int(sys.argv[1]), int(sys.argv[2])
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    shares = [total // clients + (1 if i < total % clients else 0) for i in range(clients)]
    with multiprocessing.Pool(clients) as pool:
        done = sum(pool.map(client, [(port, n, 54000 + i) for i, n in enumerate(shares)]))
    if done != total:
        raise RuntimeError("sent %d commands of %d" % (done, total))


if __name__ == "__main__":
    main()
