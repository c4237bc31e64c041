#!/usr/bin/python3
"""Opens COUNT idle connections to 127.0.0.1:PORT (optionally as CONNECT tunnels to TARGET) and
prints the resident memory growth of process PID per connection, in bytes."""
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    target = sys.argv[4] if len(sys.argv) > 4 else None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    time.sleep(0.5)
    before = rss_kib(pid)
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if target:
            s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        socks.append(s)
    if target:
        for s in socks:
            s.recv(64)
    time.sleep(2)
    after = rss_kib(pid)
    print(f"{count} connections: RSS {before} KiB -> {after} KiB, {(after - before) * 1024 / count:.0f} bytes each")
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
