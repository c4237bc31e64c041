#!/usr/bin/python3
"""Reads `perf script -F comm,ip,sym,dso` with call graphs on stdin and prints where the samples
fall: the kernel by the system call that entered it, and user space by part of the program."""
import collections
import re
import sys

# First match wins: sendmsg before send. Who called send is told apart by the frames above it
# (SENDERS).
SYSCALLS = [("__libc_recv", "recv"), ("recv", "recv"), ("__libc_sendmsg", "sendmsg (Asio's writes)"),
            ("sendmsg", "sendmsg (Asio's writes)"), ("__libc_send", "send"), ("__send", "send"),
            ("__poll", "poll"), ("__GI___poll", "poll"), ("epoll_wait", "epoll_wait"),
            ("epoll_ctl", "epoll_ctl"), ("__GI_getpid", "getpid (OpenSSL's RNG, per SSH packet)"),
            ("__getpid", "getpid (OpenSSL's RNG, per SSH packet)"), ("futex", "futex"),
            ("__futex", "futex"), ("__lll_lock", "futex"), ("pthread_cond", "futex")]
MALLOC = ("malloc", "_int_malloc", "_int_free", "malloc_consolidate", "cfree", "unlink_chunk", "tcache",
          "__libc_free", "__GI___libc_free", "__libc_malloc", "__GI___libc_malloc", "operator new",
          "operator delete", "__libc_calloc", "_int_realloc")
SENDERS = [("boost::asio", "send (Asio's writes)")]
FRAME = re.compile(r"^([0-9a-f]+)\s+(.*)\s+\((.*)\)$")


def plain(symbol):
    before = None
    while before != symbol:
        before, symbol = symbol, re.sub(r"<[^<>]*>", "", symbol)
    return symbol


def user_part(symbol, dso):
    # perf leaves some names mangled and gives inlined frames no object: name them as the rest.
    symbol = re.sub(r"^_ZN5boost5beast.*", "boost::beast", symbol)
    symbol = re.sub(r"^_ZN5boost.*", "boost::", symbol)
    symbol = re.sub(r"^_ZN12forwardproxy.*", "forwardproxy::", symbol)
    if dso == "inlined" and symbol.startswith("_"):
        dso = "libc.so.6"
    if "libcrypto" in dso or "libssl" in dso:
        return "crypto and TLS (OpenSSL)"
    if symbol.startswith(MALLOC):
        return "malloc and free"
    if symbol.startswith(("boost::beast", "forwardproxy::")):
        return "HTTP proxy (Beast)"
    if symbol.startswith(("boost::", "std::_Sp")):
        return "Asio (executors, handlers, reactor)"
    if symbol.startswith("ssh::"):
        return "SSH layer (ours)"
    if symbol.startswith(("netio::", "channel::", "client::", "pac::")):
        return "our relays"
    if "libc" in dso:
        return "libc (copies, syscall wrappers)"
    return "other"


def main():
    parts, kernel, other, total = collections.Counter(), collections.Counter(), collections.Counter(), 0
    for block in sys.stdin.read().split("\n\n"):
        frames = [(plain(m.group(2)), m.group(3)) for m in
                  (FRAME.match(line.strip()) for line in block.strip().split("\n")[1:]) if m]
        if not frames:
            continue
        total += 1
        symbol, dso = frames[0]
        if "kernel" not in dso:
            part = user_part(symbol, dso)
            parts[part] += 1
            if part == "other":
                other[symbol[:60] + " (" + dso.rsplit("/", 1)[-1] + ")"] += 1
            continue
        parts["kernel"] += 1
        user = [s for s, d in frames if "kernel" not in d]
        entry = user[0] if user else ""
        call = next((name for prefix, name in SYSCALLS if entry.startswith(prefix)), "other")
        if call == "send":
            call = next((name for s in user[1:] for prefix, name in SENDERS if s.startswith(prefix)),
                        "send (other)")
        kernel[call] += 1
    print("samples: %d" % total)
    for name, n in parts.most_common():
        print("%5.1f %%  %s" % (100.0 * n / total, name))
    print("kernel, by the call that entered it:")
    for name, n in kernel.most_common():
        print("%5.1f %%    %s" % (100.0 * n / total, name))
    print("largest in other:")
    for name, n in other.most_common(8):
        print("%5.1f %%    %s" % (100.0 * n / total, name))


if __name__ == "__main__":
    main()
