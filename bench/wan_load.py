#!/usr/bin/python3
"""Load tools of bench/wan.sh that no Debian tool gives (stdlib only).

    wan_load.py newconn --proxy H:P --url http://H:P/small --count N --max-seconds S [--gap-ms G]
        N requests one after the other, each on a new connection to the forward proxy (so each
        one is a new forwarded channel), G ms apart (0: back to back, while the previous channel
        is still being closed): prints one JSON line with p50/p99/max in ms from the start of
        connect() to the last byte of the body, and the count of failures.
    wan_load.py rtt --host H --count N
        the round trip to H without load: the time connect() to a closed port takes to be
        refused (one SYN, one RST), min and median in ms.
"""
import argparse, json, math, socket, statistics, sys, time


def pct(vals, p):  # nearest rank
    s = sorted(vals)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


def one_request(proxy, url, timeout):
    host, port = proxy.rsplit(":", 1)
    hostport = url.split("/", 3)[2]
    req = (f"GET {url} HTTP/1.1\r\nHost: {hostport}\r\nConnection: close\r\n\r\n").encode()
    t0 = time.perf_counter()
    with socket.create_connection((host, int(port)), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(req)
        buf = b""
        while b"\r\n\r\n" not in buf:
            r = s.recv(65536)
            if not r:
                raise OSError("closed before the answer's head")
            buf += r
        head, body = buf.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 200" not in status:
            raise OSError(f"status {status!r}")
        length = None
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        if length is None:
            raise OSError("no Content-Length")
        while len(body) < length:
            r = s.recv(65536)
            if not r:
                raise OSError("short body")
            body += r
        return (time.perf_counter() - t0) * 1000


def newconn(a):
    times, failures = [], 0
    end = time.monotonic() + a.max_seconds
    while len(times) + failures < a.count and time.monotonic() < end:
        try:
            times.append(one_request(a.proxy, a.url, a.timeout))
        except OSError as e:
            failures += 1
            print(f"newconn: request failed: {e}", file=sys.stderr)
        time.sleep(a.gap_ms / 1000)
    out = {"n": len(times), "failures": failures}
    if times:
        out.update(p50_ms=round(pct(times, 50), 3), p99_ms=round(pct(times, 99), 3),
                   max_ms=round(max(times), 3))
    print(json.dumps(out))
    return 0 if times and not failures else 1


def rtt(a):
    vals = []
    for _ in range(a.count):
        s = socket.socket()
        s.settimeout(5)
        t0 = time.perf_counter()
        try:
            s.connect((a.host, a.port))
        except ConnectionRefusedError:
            vals.append((time.perf_counter() - t0) * 1000)
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(0.05)
    if not vals:
        print(json.dumps({"n": 0}))
        return 1
    print(json.dumps({"n": len(vals), "min_ms": round(min(vals), 3),
                      "median_ms": round(statistics.median(vals), 3)}))
    return 0


def main():
    p = argparse.ArgumentParser()
    sp = p.add_subparsers(dest="cmd", required=True)
    n = sp.add_parser("newconn")
    n.add_argument("--proxy", required=True)
    n.add_argument("--url", required=True)
    n.add_argument("--count", type=int, default=100)
    n.add_argument("--max-seconds", type=float, default=60)
    n.add_argument("--timeout", type=float, default=10)
    n.add_argument("--gap-ms", type=float, default=0)
    r = sp.add_parser("rtt")
    r.add_argument("--host", required=True)
    r.add_argument("--port", type=int, default=1)
    r.add_argument("--count", type=int, default=5)
    a = p.parse_args()
    return newconn(a) if a.cmd == "newconn" else rtt(a)


if __name__ == "__main__":
    sys.exit(main())
