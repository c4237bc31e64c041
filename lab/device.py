#!/usr/bin/python3
"""A lab device: sends traffic into a node's forwarded port, the way devices in the lab reach the
user's network through the client's local proxy.

    device.py get --port REMOTE_PORT http://127.0.0.1:8080/page     # plain proxy request
    device.py connect --port REMOTE_PORT 127.0.0.1:9000 < data      # CONNECT, then raw bytes
"""
import argparse
import socket
import sys
import urllib.parse


def _read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def http_get(remote_port, url, timeout=30.0):
    """Returns (status line, headers text, body bytes) of a GET sent as a proxy request."""
    host = urllib.parse.urlsplit(url).netloc
    with socket.create_connection(("127.0.0.1", remote_port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host)).encode())
        head, body = _read_head(s)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], "\r\n".join(lines[1:]), _dechunk(body) if "chunked" in head.decode("latin-1").lower() else body


def _dechunk(body):
    out = b""
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += body[:size]
        body = body[size + 2:]
    return out


def connect(remote_port, target, timeout=30.0):
    """Opens a CONNECT tunnel through the forwarded port; returns (socket, status line)."""
    s, status, rest = connect_to_speaker(remote_port, target, timeout)
    if rest:
        raise RuntimeError("unexpected bytes after the CONNECT answer")
    return s, status


def connect_to_speaker(remote_port, target, timeout=30.0):
    """As connect(), to a target that speaks first: its first bytes may come with the answer, and
    are returned as the third value."""
    s = socket.create_connection(("127.0.0.1", remote_port), timeout=timeout)
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    head, rest = _read_head(s)
    return s, head.decode("latin-1").split("\r\n")[0], rest


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="cmd", required=True)
    get = sub.add_parser("get")
    get.add_argument("--port", type=int, required=True)
    get.add_argument("url")
    con = sub.add_parser("connect")
    con.add_argument("--port", type=int, required=True)
    con.add_argument("target")
    args = parser.parse_args()
    if args.cmd == "get":
        status, _, body = http_get(args.port, args.url)
        sys.stderr.write(status + "\n")
        sys.stdout.buffer.write(body)
        return 0 if " 200 " in status + " " else 1
    s, status = connect(args.port, args.target)
    sys.stderr.write(status + "\n")
    s.sendall(sys.stdin.buffer.read())
    s.shutdown(socket.SHUT_WR)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        sys.stdout.buffer.write(chunk)
    return 0


if __name__ == "__main__":
    sys.exit(main())
