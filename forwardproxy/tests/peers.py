#!/usr/bin/python3
"""Peers for the local-proxy tests: an HTTP origin (optionally over TLS) and a TCP echo server, on
127.0.0.1, or on ::1 alone for the modes ending in 6 (http6, echo6)."""
import hashlib
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                remaining = size
                while remaining:
                    data = self.rfile.read(min(remaining, 1 << 20))
                    remaining -= len(data)
                    yield data
                self.rfile.readline()
        else:
            remaining = int(self.headers.get("Content-Length", "0"))
            while remaining:
                data = self.rfile.read(min(remaining, 1 << 20))
                remaining -= len(data)
                yield data

    def do_GET(self):
        if self.path.startswith("/headers"):
            # The request's headers as JSON. fields=K adds answer fields X-Answer-0..K-1 with the
            # values TAG-0.., pad=N one X-Answer-Pad of N bytes; interim=M sends M interim answers
            # (103 Early Hints) first.
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
            tag = query.get("tag", "v")
            extra = [(f"X-Answer-{i}", f"{tag}-{i}") for i in range(int(query.get("fields", 0)))]
            if int(query.get("pad", 0)):
                extra.append(("X-Answer-Pad", "a" * int(query["pad"])))
            for i in range(int(query.get("interim", 0))):
                hint = f"HTTP/1.1 103 Early Hints\r\nLink: </hint-{i}>; rel=preload\r\n\r\n"
                self.wfile.write(hint.encode())
            body = json.dumps({"path": self.path, "headers": list(self.headers.items())}).encode()
            self.reply(200, body, [("Content-Type", "application/json")] + extra)
        elif self.path.startswith("/stream"):
            # No length: the body ends when the connection closes.
            n = int(self.path.split("=")[1])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            block = bytes(range(256)) * 256
            while n > 0:
                self.wfile.write(block[: min(n, len(block))])
                n -= len(block)
            self.close_connection = True
        elif self.path.startswith("/bytes"):
            # n patterned bytes with their length; cut=M sends only M of them, then closes; extra=K
            # sends K bytes more than announced, in the same write as the body's end.
            query = dict(part.split("=") for part in self.path.split("?")[1].split("&"))
            n = int(query["n"])
            sent = int(query.get("cut", n))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            body = (bytes(range(256)) * (sent // 256 + 1))[:sent] + b"x" * int(query.get("extra", 0))
            self.wfile.write(body)
            if "cut" in query:
                self.close_connection = True
        else:
            self.reply(200, b"hello " + self.path.encode(),
                       [("X-Multi", "one"), ("X-Multi", "two"), ("Content-Type", "text/plain")])

    do_HEAD = do_GET

    def do_POST(self):
        digest, size = hashlib.sha256(), 0
        for data in self.read_body():
            digest.update(data)
            size += len(data)
        self.reply(201, f"{size} {digest.hexdigest()}".encode())


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class Threading(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    host = "127.0.0.1"
    if mode.endswith("6"):
        mode, host = mode[:-1], "::1"
        Threading.address_family = socket.AF_INET6
    if mode == "echo":
        Threading((host, port), Echo).serve_forever()
    server = Threading((host, port), Origin)
    if mode == "https":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
