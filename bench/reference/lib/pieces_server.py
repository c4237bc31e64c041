#!/usr/bin/python3
"""An HTTP/1.1 target that writes each answer in pieces (Debian python3, stdlib only).

The head leaves first, then the body in --pieces parts with --gap-ms between them, each its own
segment (TCP_NODELAY). Every proxy on the way sees a small write followed by another: the pattern
that a sender holding back small packets until the previous one is acknowledged turns into
delayed-ACK stalls. Keeps connections alive; answers any GET with --bytes bytes.
"""
import argparse, asyncio, socket


async def serve_conn(reader, writer, args, body):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = (f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    step = -(-len(body) // args.pieces)
    try:
        while True:
            try:
                await reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            writer.write(head)
            await writer.drain()
            for i in range(0, len(body), step):
                await asyncio.sleep(args.gap_ms / 1000)
                writer.write(body[i:i + step])
                await writer.drain()
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--bytes", type=int, default=1024)
    ap.add_argument("--pieces", type=int, default=4)
    ap.add_argument("--gap-ms", type=float, default=1.0)
    args = ap.parse_args()
    body = b"p" * args.bytes
    server = await asyncio.start_server(lambda r, w: serve_conn(r, w, args, body),
                                        "127.0.0.1", args.port, backlog=1024)
    async with server:
        await server.serve_forever()


asyncio.run(main())
