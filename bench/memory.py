#!/usr/bin/python3
"""darorod's memory through the whole lab chain (the chain of churn.py: lab emulator, its sshd and
stunnel, darorod, echo and HTTP targets, all on 127.0.0.1), step by step on one process:

  idle        after start-up and two requests
  open N      N idle CONNECT tunnels held (one 16-byte round trip each), for each N of MEMORY_COUNTS
  bulk        MEMORY_BULK_TUNNELS of the held tunnels echo MEMORY_BULK_BYTES each at once; the peak
              (VmHWM, reset before) and the RSS once the heap was given back (MEMORY_SETTLE_S later)
  closed      every tunnel closed, MEMORY_SETTLE_S later
  latency     p50/p99 of a 1 KiB GET on a new connection each (MEMORY_REQUESTS in a row), with the
              client idle and with the most tunnels open: the ratio is the idle-load goal's figure

    /usr/bin/python3 bench/memory.py                         # 256 and 1024 tunnels
    MEMORY_COUNTS="256 1024 30000" /usr/bin/python3 bench/memory.py

Each step prints VmRSS, RssAnon, the heap's own view (mallinfo2 in use / free, read with gdb when
MEMORY_MALLINFO=1) and KiB per tunnel against idle. HEAPTRACK=FILE attaches heaptrack to darorod
after the idle step (its data is written when darorod stops). Reference figures for a ratio:
MEMORY_REF_IDLE_MIB and MEMORY_REF_256_MIB (the reference user side's total, e.g. from
bench/reference/results-reference.md); the run prints darorod ÷ reference where they are given.
The same build rules as churn.py (NO_BUILD=1, DAROROD_BIN). Results: bench/out/memory-<stamp>.json.
"""
import asyncio
import json
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import churn  # noqa: E402  (the chain, the targets and the tunnel helpers)

log = churn.log
HEAPTRACK_PROC = None  # stopped after darorod, whose end makes it write its data


def env_list(name, default):
    return [int(x) for x in os.environ.get(name, default).split()]


def reset_hwm(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def mallinfo(chain):
    """What glibc's heaps hold: malloc_stats() called in darorod by gdb (it prints to darorod's
    stderr, its log here); the totals over all arenas and the mmapped chunks."""
    if os.environ.get("MEMORY_MALLINFO") != "1" or not isinstance(chain, churn.Chain):
        return {}
    logf = os.path.join(chain.work, "darorod.log")
    start = os.path.getsize(logf)
    subprocess.run(["gdb", "-q", "-batch", "-p", str(chain.pid), "-ex", "call (void)malloc_stats()"],
                   capture_output=True, text=True, timeout=60)
    with open(logf, "rb") as f:
        f.seek(start)
        text = f.read().decode("latin-1")
    m = re.search(r"Total \(incl. mmap\):\s*system bytes\s*=\s*(\d+)\s*in use bytes\s*=\s*(\d+)", text)
    arenas = len(re.findall(r"^Arena \d+:", text, re.M))
    mm = re.search(r"max mmap bytes\s*=\s*(\d+)", text)
    if not m:
        return {"malloc_stats_error": text[-200:]}
    return {"heap_system_kib": int(m.group(1)) // 1024, "heap_used_kib": int(m.group(2)) // 1024,
            "arenas": arenas, "max_mmap_kib": int(mm.group(1)) // 1024 if mm else 0}


def sample(chain, label, base=None, tunnels=0):
    s = chain.sample()
    s.update(mallinfo(chain))
    s["step"] = label
    if base is not None and tunnels:
        s["kib_per_tunnel"] = round((s["rss_kib"] - base["rss_kib"]) / tunnels, 2)
    extra = ""
    if "heap_used_kib" in s:
        extra = ", heap in use %d KiB of %d (%d arenas)" % (s["heap_used_kib"], s["heap_system_kib"],
                                                             s["arenas"])
    per = ", %.2f KiB per tunnel" % s["kib_per_tunnel"] if "kib_per_tunnel" in s else ""
    log("%-28s RSS %7d KiB (anonymous %7d), peak %7d KiB, %d fds%s%s"
        % (label, s["rss_kib"], s["anon_kib"], s["hwm_kib"], s["fds"], per, extra))
    return s


async def open_tunnels(chain, count, conc, first):
    target = "127.0.0.1:%d" % chain.echo_port
    held, failures = [], {}
    it = iter(range(first, first + count))

    async def opener():
        for i in it:
            try:
                # Spread over the lab's channels: one session holds at most 4096 forwarded channels.
                port = chain.remote_ports[i % len(chain.remote_ports)]
                r, w = await asyncio.wait_for(churn.open_tunnel(port, target), 120)
                await asyncio.wait_for(churn.roundtrip(r, w, churn.payload(i, 16)), 60)
                held.append((r, w))
            except (churn.Outcome, OSError, asyncio.TimeoutError) as e:
                key = str(e) if isinstance(e, churn.Outcome) else type(e).__name__
                failures[key] = failures.get(key, 0) + 1

    await asyncio.gather(*(opener() for _ in range(conc)))
    return held, failures


async def bulk(tunnels, size):
    failures = {}

    async def one(i, rw):
        try:
            await asyncio.wait_for(churn.roundtrip(rw[0], rw[1], churn.payload(5_000_000 + i, size)), 300)
        except (churn.Outcome, OSError, asyncio.TimeoutError) as e:
            key = str(e) if isinstance(e, churn.Outcome) else type(e).__name__
            failures[key] = failures.get(key, 0) + 1

    started = time.time()
    await asyncio.gather(*(one(i, rw) for i, rw in enumerate(tunnels)))
    return time.time() - started, failures


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    st = f.read()
            except OSError:
                continue
            kids.setdefault(int(st[st.rindex(")") + 2:].split()[1]), []).append(int(d))
    out, todo = [], list(kids.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_s(pids):
    """CPU seconds (user + system) of the processes, by name."""
    tck = os.sysconf("SC_CLK_TCK")
    out = {}
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                st = f.read()
        except OSError:
            continue
        name = st[st.index("(") + 1:st.rindex(")")]
        v = st[st.rindex(")") + 2:].split()
        out[name] = out.get(name, 0.0) + (int(v[11]) + int(v[12])) / tck
    return out


def chain_cpu(chain):
    lab = dict(chain.procs)["lab"].pid
    c = cpu_s(descendants(lab))
    c["darorod"] = sum(cpu_s([chain.pid]).values())
    return c


def lab_chain(binary, channels):
    chain = churn.Chain(binary, channels=channels)
    chain.cpu = lambda: chain_cpu(chain)
    chain.reset_hwm = lambda: reset_hwm(chain.pid)
    return chain


class ProcSide:
    """A user side started by someone else (bench/memory_ab.sh: the reference trio or darorod in
    the reference harness): its processes' trees, its proxy's port and the targets."""

    def __init__(self, proxy_port, echo_port, http_port, roots):
        self.remote_ports = [proxy_port]
        self.remote_port, self.echo_port, self.http_port = proxy_port, echo_port, http_port
        self.roots = roots
        self.binary = "user side of %s" % roots

    def pids(self):
        out = []
        for r in self.roots:
            if os.path.exists("/proc/%d" % r):
                out += [r] + descendants(r)
        return out

    def sample(self):
        total = {"rss_kib": 0, "anon_kib": 0, "hwm_kib": 0, "threads": 0, "fds": 0}
        for p in self.pids():
            try:
                st = churn.proc_status(p)
                fds = churn.fd_count(p)
            except OSError:
                continue
            total["rss_kib"] += st.get("VmRSS", 0)
            total["anon_kib"] += st.get("RssAnon", 0)
            total["hwm_kib"] += st.get("VmHWM", 0)
            total["threads"] += st.get("Threads", 0)
            total["fds"] += fds
        return total

    def reset_hwm(self):
        for p in self.pids():
            try:
                reset_hwm(p)
            except OSError:
                pass

    def cpu(self):
        return {"user side": sum(cpu_s(self.pids()).values())}


async def get_latency(chain, requests):
    times, failures = [], 0
    cpu_before = chain.cpu()
    for i in range(requests):
        t0 = time.perf_counter()
        try:
            await asyncio.wait_for(churn.job_get(chain, 900_000 + i, 1024), 30)
            times.append((time.perf_counter() - t0) * 1000)
        except (churn.Outcome, OSError, asyncio.TimeoutError):
            failures += 1
    cpu_after = chain.cpu()
    # CPU per request of each part of the chain: whose work grows with the open connections.
    cpu = {k: round((cpu_after[k] - cpu_before.get(k, 0.0)) * 1e6 / requests, 1) for k in cpu_after}
    if not times:
        return {"failures": failures, "cpu_us_per_request": cpu}
    times.sort()
    return {"p50_ms": round(statistics.median(times), 3), "p99_ms": round(times[int(len(times) * 0.99) - 1], 3),
            "failures": failures, "cpu_us_per_request": cpu}


async def run(chain):
    counts = env_list("MEMORY_COUNTS", "256 1024")
    conc = int(os.environ.get("MEMORY_OPEN_CONCURRENCY", 64))
    bulk_tunnels = int(os.environ.get("MEMORY_BULK_TUNNELS", 256))
    bulk_bytes = int(os.environ.get("MEMORY_BULK_BYTES", 4 << 20))
    settle = float(os.environ.get("MEMORY_SETTLE_S", 8))
    requests = int(os.environ.get("MEMORY_REQUESTS", 200))
    res = {"date": time.strftime("%Y-%m-%d %H:%M:%S"), "binary": chain.binary, "load_at_start": churn.loadavg(),
           "steps": []}
    await churn.job_get(chain, 7, 1000)
    await churn.job_connect(chain, 11, 1000)
    await asyncio.sleep(settle)
    base = sample(chain, "idle")
    res["steps"].append(base)
    if os.environ.get("HEAPTRACK"):
        # Attached now, so that start-up's allocations are not in its picture; it writes its data
        # when darorod stops.
        global HEAPTRACK_PROC
        HEAPTRACK_PROC = subprocess.Popen(["heaptrack", "-o", os.environ["HEAPTRACK"], "-p", str(chain.pid)],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        await asyncio.sleep(5)
    res["latency_idle"] = await get_latency(chain, requests)
    log("GET on a new connection, idle client: %s" % res["latency_idle"])

    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    held = []
    for n in counts:
        want = n - len(held)
        if n + base["fds"] + 64 > limit:
            log("open %d: the open-file limit %d does not leave room; stopping here" % (n, limit))
            res["limited_by_nofile"] = {"nofile": limit, "wanted": n}
            break
        t0 = time.time()
        more, failures = await open_tunnels(chain, want, conc, len(held))
        held += more
        log("open %d: %d more in %.1f s, %s" % (n, len(more), time.time() - t0, failures or "no failures"))
        await asyncio.sleep(settle)
        s = sample(chain, "open %d (idle)" % len(held), base, len(held))
        s["open_failures"] = failures
        res["steps"].append(s)
    perf = None
    if os.environ.get("MEMORY_PERF"):
        # darorod's profile while it serves the requests with every tunnel open.
        perf = subprocess.Popen(["perf", "record", "-g", "-o", os.environ["MEMORY_PERF"], "-p", str(chain.pid)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        await asyncio.sleep(1)
    res["latency_loaded"] = await get_latency(chain, requests)
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=60)
    res["latency_loaded"]["tunnels"] = len(held)
    log("GET on a new connection with %d tunnels open: %s" % (len(held), res["latency_loaded"]))

    if held and bulk_bytes > 0:
        chain.reset_hwm()
        batch = held[:bulk_tunnels]
        secs, failures = await bulk(batch, bulk_bytes)
        s = sample(chain, "bulk over %d (at its end)" % len(batch), base, len(held))
        s.update({"bulk_s": round(secs, 1), "bulk_failures": failures,
                  "bulk_mb_per_s": round(2 * len(batch) * bulk_bytes / secs / 1e6, 1)})
        log("bulk: %d tunnels x %d bytes echoed in %.1f s, %s" % (len(batch), bulk_bytes, secs,
                                                                 failures or "no failures"))
        res["steps"].append(s)
        # The session gives a burst's output room back on the keep-alive's timer (30 s): two ticks.
        await asyncio.sleep(float(os.environ.get("MEMORY_SETTLE_AFTER_BULK_S", 70)))
        res["steps"].append(sample(chain, "after bulk, %d held idle" % len(held), base, len(held)))

    for r, w in held:
        w.close()
    held = []
    if isinstance(chain, churn.Chain):
        await churn.settle_fds(chain, base["fds"], limit=60)
    await asyncio.sleep(settle)
    res["steps"].append(sample(chain, "all closed"))
    res["load_at_end"] = churn.loadavg()
    return res


def summary(res):
    lines = []
    steps = {s["step"]: s for s in res["steps"]}
    idle = res["steps"][0]
    ref_idle = float(os.environ.get("MEMORY_REF_IDLE_MIB", 0) or 0)
    ref_256 = float(os.environ.get("MEMORY_REF_256_MIB", 0) or 0)
    lines.append("| step | RSS MiB | anonymous MiB | peak MiB | KiB per tunnel | ratio to reference |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    for s in res["steps"]:
        ref = ref_idle if s is idle else (ref_256 if s["step"] == "open 256 (idle)" else 0)
        ratio = "%.2f" % (s["rss_kib"] / 1024 / ref) if ref else ""
        lines.append("| %s | %.1f | %.1f | %.1f | %s | %s |" % (
            s["step"], s["rss_kib"] / 1024, s["anon_kib"] / 1024, s["hwm_kib"] / 1024,
            s.get("kib_per_tunnel", ""), ratio))
    li, ll = res.get("latency_idle", {}), res.get("latency_loaded", {})
    if li.get("p50_ms") and ll.get("p50_ms"):
        lines.append("")
        lines.append("GET on a new connection: idle p50 %.3f ms (p99 %.3f), with %d tunnels open p50 %.3f ms "
                     "(p99 %.3f): %.2fx (goal <= 1.10x)" % (li["p50_ms"], li["p99_ms"], ll["tunnels"],
                                                           ll["p50_ms"], ll["p99_ms"],
                                                           ll["p50_ms"] / li["p50_ms"]))
    lines.append("Idle RSS %.1f MiB (goal <= 16)." % (idle["rss_kib"] / 1024))
    del steps
    return "\n".join(lines)


def table(paths):
    """darorod beside the reference, step by step, from two result files of --side runs."""
    runs = []
    for p in paths:
        with open(p) as f:
            runs.append(json.load(f))
    ref = next((r for r in runs if r.get("side") == "reference"), None)
    lines = ["| step | " + " | ".join("%s RSS MiB (peak)" % r.get("side") for r in runs) + " | ratio |",
             "|---|" + "---:|" * (len(runs) + 1)]
    for i, step in enumerate(runs[0]["steps"]):
        cells, mine, theirs = [], None, None
        for r in runs:
            st = r["steps"][i] if i < len(r["steps"]) else None
            cells.append("%.1f (%.1f)" % (st["rss_kib"] / 1024, st["hwm_kib"] / 1024) if st else "–")
            if st and r is ref:
                theirs = st["rss_kib"]
            elif st:
                mine = st["rss_kib"]
        ratio = "%.2f" % (mine / theirs) if mine and theirs else ""
        lines.append("| %s | %s | %s |" % (step["step"], " | ".join(cells), ratio))
    for key in ("latency_idle", "latency_loaded"):
        cells = ["%s ms" % r.get(key, {}).get("p50_ms", "–") for r in runs]
        lines.append("| GET p50, %s | %s | |" % ("idle" if key == "latency_idle" else "tunnels open",
                                                 " | ".join(cells)))
    return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--table":
        print(table(sys.argv[2:]))
        return 0
    churn.raise_nofile()
    os.makedirs(churn.OUT_DIR, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    if len(sys.argv) > 1 and sys.argv[1] == "--side":
        # memory.py --side NAME PROXY_PORT ECHO_PORT HTTP_PORT OUT PID...
        name, proxy, echo, http, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
        side = ProcSide(proxy, echo, http, [int(p) for p in sys.argv[7:]])
        res = asyncio.run(run(side))
        res["side"] = name
        with open(out, "w") as f:
            json.dump(res, f, indent=1)
        print(summary(res))
        return 0
    binary = churn.build()
    chain = lab_chain(binary, int(os.environ.get("MEMORY_CHANNELS", 1)))
    try:
        chain.start()
        log("chain up: darorod pid %d, forwarded port %d, work dir %s" % (chain.pid, chain.remote_port, chain.work))
        res = asyncio.run(run(chain))
    finally:
        chain.stop()
        if HEAPTRACK_PROC:
            try:
                HEAPTRACK_PROC.wait(timeout=120)
            except subprocess.TimeoutExpired:
                HEAPTRACK_PROC.terminate()
                HEAPTRACK_PROC.wait()
    path = os.path.join(churn.OUT_DIR, "memory-%s.json" % stamp)
    with open(path, "w") as f:
        json.dump(res, f, indent=1)
    print(summary(res))
    log("results in %s" % os.path.relpath(path, churn.ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main())
