"""Peers for the node dial tests, on 127.0.0.1 only.

node:  a TLS echo server that demands a client certificate from the given CA.
proxy: an HTTP CONNECT proxy with scripted answers; every request head it reads is appended to
       the record file, one JSON text per line. Mode "ntlm" runs the NTLM handshake on the
       connection and opens the tunnel only for a valid NTLMv2 response of NTLM_DOMAIN\\NTLM_USER
       with NTLM_PASSWORD.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import ssl
import threading
import time


def serve(port, handler):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def run_node(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.client_ca)
    context.verify_mode = ssl.CERT_REQUIRED

    def echo(conn):
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                while True:
                    data = tls.recv(65536)
                    if not data:
                        return
                    tls.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    serve(args.port, echo)


def read_head(conn):
    # Byte by byte: nothing after the head may be taken from the tunnel's stream.
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = conn.recv(1)
        if not b:
            return None
        head += b
    return head.decode("latin-1")


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


CHALLENGE_407 = (
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: {}\r\nContent-Length: 6\r\n\r\ndenied"
)


NTLM_DOMAIN = "LAB"
NTLM_USER = "alice"
NTLM_PASSWORD = "ntlm-Pa55word"


def md4(data):
    """MD4 (RFC 1320): OpenSSL 3 no longer offers it to hashlib by default."""
    def rotl(x, n):
        x &= 0xFFFFFFFF
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

    msg = bytearray(data) + b"\x80"
    while len(msg) % 64 != 56:
        msg += b"\x00"
    msg += struct.pack("<Q", (len(data) * 8) & 0xFFFFFFFFFFFFFFFF)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        f = lambda x_, y, z: (x_ & y) | (~x_ & z)  # noqa: E731
        g = lambda x_, y, z: (x_ & y) | (x_ & z) | (y & z)  # noqa: E731
        h = lambda x_, y, z: x_ ^ y ^ z  # noqa: E731
        for i in range(16):
            k, sh = i, (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rotl(a + f(b, c, d) + x[k], sh), b, c
        for i in range(16):
            k, sh = (i % 4) * 4 + i // 4, (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rotl(a + g(b, c, d) + x[k] + 0x5A827999, sh), b, c
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k, sh = order[i], (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, sh), b, c
        a, b, c, d = (a + aa) & 0xFFFFFFFF, (b + bb) & 0xFFFFFFFF, (c + cc) & 0xFFFFFFFF, (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def ntlm_challenge(server_challenge):
    """An NTLM Type 2 message with target information, which asks the client for NTLMv2."""
    flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000
    target = NTLM_DOMAIN.encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)
    offset = 48
    return (b"NTLMSSP\x00" + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), offset)
            + struct.pack("<I", flags) + server_challenge + b"\x00" * 8
            + struct.pack("<HHI", len(info), len(info), offset + len(target)) + target + info)


def ntlmv2_valid(message, server_challenge):
    """Whether a Type 3 message holds the NTLMv2 response of the known user and password."""
    if message[:8] != b"NTLMSSP\x00" or struct.unpack("<I", message[8:12])[0] != 3:
        return False

    def field(at):
        length, _, offset = struct.unpack("<HHI", message[at:at + 8])
        return message[offset:offset + length]

    nt, domain, user = field(20), field(28).decode("utf-16-le"), field(36).decode("utf-16-le")
    if len(nt) <= 24 or domain != NTLM_DOMAIN or user != NTLM_USER:
        return False  # an NTLMv1 answer is 24 bytes: refused
    key = hmac.new(md4(NTLM_PASSWORD.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"),
                   hashlib.md5).digest()
    proof = hmac.new(key, server_challenge + nt[16:], hashlib.md5).digest()
    return hmac.compare_digest(proof, nt[:16])


def proxy_authorization(head, scheme):
    for line in head.split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "proxy-authorization" and value.strip().startswith(scheme + " "):
            return base64.b64decode(value.strip()[len(scheme) + 1:])
    return None


def ntlm_handshake(conn, head, record):
    """Runs the three NTLM messages on this connection; the head of the authorized CONNECT, or None."""
    challenge = os.urandom(8)
    for _ in range(3):
        token = proxy_authorization(head, "NTLM")
        if token is None:
            conn.sendall(CHALLENGE_407.format("NTLM").encode())
        elif token[8:12] == struct.pack("<I", 1):
            conn.sendall(CHALLENGE_407.format("NTLM " + base64.b64encode(ntlm_challenge(challenge)).decode())
                         .encode())
        elif ntlmv2_valid(token, challenge):
            return head
        else:
            conn.sendall(CHALLENGE_407.format("NTLM").encode())
            return None
        head = read_head(conn)
        if head is None:
            return None
        record(head)
    return None


def run_proxy(args):
    lock = threading.Lock()

    def record(head):
        with lock, open(args.record, "a") as f:
            f.write(json.dumps(head) + "\n")

    def handle(conn):
        head = read_head(conn)
        if head is None:
            conn.close()
            return
        record(head)
        mode = args.mode
        if mode == "silent":
            time.sleep(3600)
            return
        if mode in ("407-200", "407-407", "407-other"):
            scheme = 'Negotiate' if mode == "407-other" else 'Basic realm="lab"'
            conn.sendall(CHALLENGE_407.format(scheme).encode())
            if mode == "407-other":
                conn.close()
                return
            head = read_head(conn)
            if head is None:
                conn.close()
                return
            record(head)
            if mode == "407-407":
                conn.sendall(CHALLENGE_407.format(scheme).encode())
                conn.close()
                return
        if mode == "ntlm":
            head = ntlm_handshake(conn, head, record)
            if head is None:
                conn.close()
                return
        if mode == "403":
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        target = head.split(" ")[1]
        host, port = target.rsplit(":", 1)
        try:
            upstream = socket.create_connection((host, int(port)))
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
            conn.close()
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
        pipe(conn, upstream)

    serve(args.port, handle)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="role", required=True)
    node = sub.add_parser("node")
    node.add_argument("--port", type=int, required=True)
    node.add_argument("--cert", required=True)
    node.add_argument("--key", required=True)
    node.add_argument("--client-ca", required=True)
    proxy = sub.add_parser("proxy")
    proxy.add_argument("--port", type=int, required=True)
    proxy.add_argument("--mode", required=True,
                       choices=["200", "407-200", "407-407", "407-other", "403", "silent", "ntlm"])
    proxy.add_argument("--record", required=True)
    args = parser.parse_args()
    (run_node if args.role == "node" else run_proxy)(args)


if __name__ == "__main__":
    main()
