"""Peers for the tunnel tests, on 127.0.0.1 only.

node:  a TLS echo server that demands a client certificate from the given CA.
proxy: an HTTP CONNECT proxy with scripted answers; every request head it reads is appended to
       the record file, one JSON text per line.
"""
import argparse
import json
import socket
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
                       choices=["200", "407-200", "407-407", "407-other", "403", "silent"])
    proxy.add_argument("--record", required=True)
    args = parser.parse_args()
    (run_node if args.role == "node" else run_proxy)(args)


if __name__ == "__main__":
    main()
