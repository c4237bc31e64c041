#!/usr/bin/python3
"""Churn, idle-capacity and soak benchmark of darorod through the whole chain, all on 127.0.0.1:

    lab device (this script) -> node's forwarded port (sshd -R) -> SSH in mutual TLS (stunnel4)
      -> darorod -> its local proxy -> local targets (echo server, HTTP server with seeded bodies)

    churn.py churn   # CHURN_TOTAL (100000) connections, CHURN_CONCURRENCY (128) at a time
    churn.py idle    # IDLE_COUNT (10000) concurrent idle CONNECT tunnels: darorod's RSS per tunnel
    churn.py soak    # SOAK_SECONDS (3600) of steady load, RSS and fds sampled every 10 s into a CSV
    churn.py all     # churn, then idle, on one darorod process

Every connection carries a seeded pseudo-random payload and checks every byte that comes back:
CONNECT tunnels to the echo server, and (one in ten) plain proxy GETs whose body the HTTP server
derives from the seed in the URL. Results go to bench/out/ (JSON per run, CSV for the soak); the
exit status is 1 when any check failed. The script builds darorod in Release mode into
build-churn first (NO_BUILD=1 skips that; DAROROD_BIN picks another binary), raises the open-file
limit for itself and every process it starts, and stops them all by PID when it ends.
"""
import argparse
import asyncio
import csv
import json
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "bench", "out")
PY = "/usr/bin/python3"
NOFILE = 262144  # 10 000 idle tunnels take a descriptor each in darorod, one or two elsewhere
TOKEN = "churn-bench-token"


def env_int(name, default):
    return int(os.environ.get(name, default))


def log(msg):
    sys.stderr.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stderr.flush()


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------------------------------------
# Payloads: the same seed gives the same bytes on both ends.

def payload(seed, size):
    return random.Random(seed).randbytes(size)


def pick_job(rng):
    """Mostly small transfers, some medium, a few large; one in ten is a plain proxy GET."""
    r = rng.random()
    if r < 0.80:
        size = rng.randint(1, 4096)
    elif r < 0.99:
        size = rng.randint(4097, 65536)
    else:
        size = rng.randint(65537, 1 << 20)
    return ("get" if rng.random() < 0.10 else "connect"), size


# ---------------------------------------------------------------------------------------------
# Local targets (run in their own process, `churn.py _target`, so they do not share a core's worth
# of interpreter with the load generator).

class EchoProtocol(asyncio.Protocol):
    def connection_made(self, transport):
        self.t = transport
        transport.set_write_buffer_limits(high=256 * 1024)

    def data_received(self, data):
        self.t.write(data)

    def pause_writing(self):
        self.t.pause_reading()

    def resume_writing(self):
        self.t.resume_reading()

    def eof_received(self):
        return False  # close once the echo is out


class BlobHttpProtocol(asyncio.Protocol):
    """GET [http://host]/blob/<seed>/<size> -> <size> bytes of payload(seed, size)."""

    def connection_made(self, transport):
        self.t, self.buf = transport, b""

    def data_received(self, data):
        self.buf += data
        if b"\r\n\r\n" not in self.buf:
            return
        line = self.buf.split(b"\r\n", 1)[0].decode("latin-1")
        try:
            method, target, _ = line.split(" ")
            path = target.split("://", 1)[1].split("/", 1)[1] if "://" in target else target.lstrip("/")
            kind, seed, size = path.split("/")
            assert method == "GET" and kind == "blob"
            body = payload(int(seed), int(size))
            self.t.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(body))
            self.t.write(body)
        except Exception:
            self.t.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        self.t.close()


async def serve_targets():
    loop = asyncio.get_running_loop()
    echo = await loop.create_server(EchoProtocol, "127.0.0.1", 0, backlog=4096)
    http = await loop.create_server(BlobHttpProtocol, "127.0.0.1", 0, backlog=4096)
    print(json.dumps({"echo": echo.sockets[0].getsockname()[1], "http": http.sockets[0].getsockname()[1]}),
          flush=True)
    await asyncio.Event().wait()


# ---------------------------------------------------------------------------------------------
# The chain: targets, lab emulator, darorod.

def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                out[k] = int(v.split()[0])
    return out


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Chain:
    def __init__(self, binary, channels=1):
        self.binary = binary
        self.channels = channels  # the lab's channels (a node each); the load goes to the first
        self.work = tempfile.mkdtemp(prefix="darorod-churn-")
        self.procs = []  # (name, Popen), stopped newest first

    def _spawn(self, name, argv, **kw):
        out = open(os.path.join(self.work, name + ".log"), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", out), stderr=out, **kw)
        out.close()
        self.procs.append((name, p))
        return p

    def start(self):
        t = self._spawn("targets", [PY, os.path.abspath(__file__), "_target"], stdout=subprocess.PIPE)
        ports = json.loads(t.stdout.readline())
        self.echo_port, self.http_port = ports["echo"], ports["http"]

        labdir = os.path.join(self.work, "lab")
        self._spawn("lab", [PY, os.path.join(ROOT, "lab", "emulator.py"), "--dir", labdir,
                            "--channels", str(self.channels)])
        info_path = os.path.join(labdir, "lab.json")
        deadline = time.time() + 60
        while not os.path.exists(info_path):
            if time.time() > deadline or self.procs[-1][1].poll() is not None:
                raise RuntimeError("lab emulator did not come up; see %s/lab.log" % self.work)
            time.sleep(0.1)
        with open(info_path) as f:
            info = json.load(f)
        self.remote_ports = [c["remote_port"] for c in info["channels"]]
        self.remote_port = self.remote_ports[0]

        # A private copy under a name without "darorod" in it, so a `darorod stop` run by anyone
        # else on this machine (it matches command lines) cannot end the benchmark's client.
        client_dir = os.path.join(self.work, "client")
        os.makedirs(client_dir)
        exe = os.path.join(client_dir, "dro-churn-%s" % uuid.uuid4().hex[:8])
        shutil.copy2(self.binary, exe)
        env = {k: v for k, v in os.environ.items()
               if k.upper() not in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "HTTP_PROXY_PAC_URL",
                                    "BACKGROUNDINFO")}
        env.update({"SSL_CERT_FILE": info["ca"], "DAROROD_SERVICE_SUFFIX": info["suffix"],
                    "DAROROD_SECURITY_TOKEN": TOKEN})
        self.client = self._spawn("darorod", [exe, "start", "-c", "localhost", "-f"], cwd=client_dir, env=env)
        deadline = time.time() + 60
        while not all(port_open(p) for p in self.remote_ports):
            if time.time() > deadline or self.client.poll() is not None:
                raise RuntimeError("darorod did not open the forward; see %s/darorod.log" % self.work)
            time.sleep(0.1)
        self.pid = self.client.pid
        return self

    def alive(self):
        return self.client.poll() is None

    def sample(self):
        s = proc_status(self.pid)
        return {"rss_kib": s["VmRSS"], "anon_kib": s["RssAnon"], "file_kib": s["RssFile"], "hwm_kib": s["VmHWM"],
                "threads": s["Threads"], "fds": fd_count(self.pid)}

    def stop(self):
        for name, p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for name, p in reversed(self.procs):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        if os.environ.get("KEEP_TMP") != "1":
            shutil.rmtree(self.work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Lab-side traffic. Each job returns None when every byte came back right, else an outcome name:
# "lost" (fewer bytes than sent), "corrupted" (different bytes) or "error:<what>".

class Outcome(Exception):
    pass


async def open_tunnel(port, target):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    try:
        writer.write(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()
        raise Outcome("error:connect-answer")
    status = head.split(b"\r\n", 1)[0].split(b" ")
    if len(status) < 2 or status[1] != b"200":
        writer.close()
        raise Outcome("error:connect-status")
    return reader, writer


async def roundtrip(reader, writer, data):
    """Sends data and reads back the same amount (the forwarded connection has no half-close, so
    the sending side stays open until the echo is complete)."""
    writer.write(data)
    try:
        got = await reader.readexactly(len(data))
    except asyncio.IncompleteReadError as e:
        got = e.partial
    except ConnectionError:
        raise Outcome("lost")
    if len(got) != len(data):
        raise Outcome("lost")
    if got != data:
        raise Outcome("corrupted")


async def job_connect(chain, seed, size):
    reader, writer = await open_tunnel(chain.remote_port, "127.0.0.1:%d" % chain.echo_port)
    try:
        await roundtrip(reader, writer, payload(seed, size))
    finally:
        writer.close()


async def job_get(chain, seed, size):
    host = "127.0.0.1:%d" % chain.http_port
    reader, writer = await asyncio.open_connection("127.0.0.1", chain.remote_port, limit=1 << 20)
    try:
        writer.write(("GET http://%s/blob/%d/%d HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                      % (host, seed, size, host)).encode())
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError):
            raise Outcome("error:get-answer")
        lines = head.decode("latin-1").split("\r\n")
        if lines[0].split(" ")[1:2] != ["200"]:
            raise Outcome("error:get-status")
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
        try:
            if "content-length" in headers:
                body = await reader.readexactly(int(headers["content-length"]))
            elif "chunked" in headers.get("transfer-encoding", "").lower():
                body = b""
                while True:
                    n = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                    body += await reader.readexactly(n)
                    await reader.readexactly(2)
                    if n == 0:
                        break
            else:
                body = await reader.read()
        except (asyncio.IncompleteReadError, ConnectionError):
            raise Outcome("lost")
        expected = payload(seed, size)
        if len(body) != len(expected):
            raise Outcome("lost")
        if body != expected:
            raise Outcome("corrupted")
    finally:
        writer.close()


class Tally:
    def __init__(self):
        self.ok = 0
        self.bytes = 0
        self.failures = {}

    def add(self, failure, nbytes):
        if failure is None:
            self.ok += 1
            self.bytes += nbytes
        else:
            self.failures[failure] = self.failures.get(failure, 0) + 1

    @property
    def failed(self):
        return sum(self.failures.values())

    def counts(self):
        lost = self.failures.get("lost", 0)
        corrupted = self.failures.get("corrupted", 0)
        return {"ok": self.ok, "lost": lost, "corrupted": corrupted, "errors": self.failed - lost - corrupted,
                "failures": dict(self.failures), "bytes_checked": self.bytes}


async def run_job(chain, seed, tally, timeout=120):
    kind, size = pick_job(random.Random(seed))
    job = job_get if kind == "get" else job_connect
    try:
        await asyncio.wait_for(job(chain, seed, size), timeout)
        tally.add(None, 2 * size if kind == "connect" else size)
    except Outcome as e:
        tally.add(str(e), 0)
    except asyncio.TimeoutError:
        tally.add("error:timeout", 0)
    except OSError as e:
        tally.add("error:%s" % (e.strerror or type(e).__name__), 0)


async def run_pool(chain, seeds, concurrency, tally, stop_at=None, pause=0.0):
    """Runs jobs for the seeds in order, `concurrency` at a time (until stop_at, if given)."""
    it = iter(seeds)

    async def worker():
        for seed in it:
            if stop_at is not None and time.time() >= stop_at:
                return
            await run_job(chain, seed, tally)
            if pause:
                await asyncio.sleep(pause)

    await asyncio.gather(*(worker() for _ in range(concurrency)))


async def progress(label, tally, started, every=10.0):
    while True:
        await asyncio.sleep(every)
        el = time.time() - started
        log("%s: %d ok, %d failed, %.0f conn/s, load %s" % (label, tally.ok, tally.failed, tally.ok / el, loadavg()))


async def settle_fds(chain, baseline, limit=30.0):
    """Waits until darorod's descriptor count is back at the baseline (or the limit passed)."""
    started = time.time()
    while True:
        fds = fd_count(chain.pid)
        if fds <= baseline or time.time() - started >= limit:
            return fds, round(time.time() - started, 1)
        await asyncio.sleep(0.5)


# ---------------------------------------------------------------------------------------------
# Modes

async def warm_up(chain, res):
    """One GET and one tunnel, then the idle figures of a client that has served a request."""
    await job_get(chain, 7, 1000)
    await job_connect(chain, 11, 1000)
    await asyncio.sleep(2)
    res["idle"] = chain.sample()
    log("idle after start-up and two requests: RSS %(rss_kib)d KiB (anonymous %(anon_kib)d, files %(file_kib)d), "
        "%(fds)d fds, %(threads)d threads" % res["idle"])


async def mode_churn(chain, res):
    total, conc = env_int("CHURN_TOTAL", 100000), env_int("CHURN_CONCURRENCY", 128)
    base = chain.sample()
    tally = Tally()
    log("churn: %d connections, %d at a time; darorod %d fds before, load %s" % (total, conc, base["fds"], loadavg()))
    load_before = loadavg()
    started = time.time()
    ticker = asyncio.create_task(progress("churn", tally, started))
    await run_pool(chain, range(1_000_000, 1_000_000 + total), conc, tally)
    duration = time.time() - started
    ticker.cancel()
    peak = chain.sample()
    fds_after, settle_s = await settle_fds(chain, base["fds"])
    after = chain.sample()
    r = {"connections": total, "concurrency": conc, "duration_s": round(duration, 1),
         "conn_per_s": round(total / duration, 1), "mb_checked_per_s": round(tally.bytes / duration / 1e6, 1),
         **tally.counts(), "fds_before": base["fds"], "fds_at_end_of_load": peak["fds"], "fds_after": fds_after,
         "fds_settle_s": settle_s, "rss_kib_before": base["rss_kib"], "rss_kib_after": after["rss_kib"],
         "hwm_kib": after["hwm_kib"], "threads_after": after["threads"],
         "load_before": load_before, "load_after": loadavg()}
    r["pass"] = tally.failed == 0 and tally.ok == total and fds_after <= base["fds"] and chain.alive()
    res["churn"] = r
    log("churn: %s" % json.dumps(r))


async def mode_idle(chain, res):
    count, conc = env_int("IDLE_COUNT", 10000), env_int("IDLE_OPEN_CONCURRENCY", 100)
    target = "127.0.0.1:%d" % chain.echo_port
    base = chain.sample()
    # darorod holds one descriptor per CONNECT tunnel (the proxy's upstream: the forwarded side is
    # served in process); where the hard limit cannot be raised, hold what fits.
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    fits = limit - base["fds"] - 64
    if count > fits:
        log("idle: the open-file limit %d leaves room for %d tunnels in darorod, not %d" % (limit, fits, count))
        res["idle_limited_by_nofile"] = {"nofile": limit, "wanted": count, "held": fits}
        count = fits
    load_before = loadavg()
    log("idle: opening %d tunnels (%d at a time); darorod RSS %d KiB, %d fds" % (count, conc, base["rss_kib"], base["fds"]))
    tunnels, failures = [None] * count, {}

    async def opener(indices):
        for i in indices:
            try:
                r, w = await asyncio.wait_for(open_tunnel(chain.remote_port, target), 120)
                await asyncio.wait_for(roundtrip(r, w, payload(i, 16)), 60)
                tunnels[i] = (r, w)
            except (Outcome, OSError, asyncio.TimeoutError) as e:
                key = str(e) if isinstance(e, Outcome) else type(e).__name__
                failures[key] = failures.get(key, 0) + 1

    started = time.time()
    it = iter(range(count))
    await asyncio.gather(*(opener(it) for _ in range(conc)))
    open_s = time.time() - started
    held = sum(1 for t in tunnels if t)
    log("idle: %d tunnels open in %.1f s (%d failed); idling 10 s" % (held, open_s, sum(failures.values())))
    await asyncio.sleep(10)
    loaded = chain.sample()
    per_conn = (loaded["rss_kib"] - base["rss_kib"]) / max(held, 1)
    log("idle: RSS %d KiB, %d fds, %d threads with %d tunnels: %.2f KiB each"
        % (loaded["rss_kib"], loaded["fds"], loaded["threads"], held, per_conn))

    check_fail = {}

    async def checker(indices):
        for i in indices:
            if not tunnels[i]:
                continue
            r, w = tunnels[i]
            try:
                await asyncio.wait_for(roundtrip(r, w, payload(count + i, 64)), 60)
            except (Outcome, OSError, asyncio.TimeoutError) as e:
                key = str(e) if isinstance(e, Outcome) else type(e).__name__
                check_fail[key] = check_fail.get(key, 0) + 1

    started = time.time()
    it = iter(range(count))
    await asyncio.gather(*(checker(it) for _ in range(conc)))
    check_s = time.time() - started
    log("idle: round trip on every held tunnel in %.1f s, %d failed" % (check_s, sum(check_fail.values())))
    for t in tunnels:
        if t:
            t[1].close()
    tunnels = None
    fds_after, settle_s = await settle_fds(chain, base["fds"], limit=60)
    await asyncio.sleep(10)  # the client gives a burst's memory back every few seconds
    after = chain.sample()
    r = {"tunnels": count, "held": held, "open_failures": failures, "open_s": round(open_s, 1),
         "check_failures": check_fail, "check_s": round(check_s, 1),
         "rss_kib_before": base["rss_kib"], "rss_kib_loaded": loaded["rss_kib"],
         "kib_per_tunnel": round(per_conn, 2), "fds_before": base["fds"], "fds_loaded": loaded["fds"],
         "threads_loaded": loaded["threads"], "rss_kib_after_close": after["rss_kib"],
         "anon_kib_after_close": after["anon_kib"], "fds_after": fds_after,
         "fds_settle_s": settle_s, "load_before": load_before, "load_after": loadavg()}
    r["pass"] = (held == count and not check_fail and per_conn <= 16 and fds_after <= base["fds"]
                 and chain.alive())
    res["idle_capacity"] = r
    log("idle: %s" % json.dumps(r))


async def mode_soak(chain, res, stamp):
    seconds = env_int("SOAK_SECONDS", 3600)
    conc = env_int("SOAK_CONCURRENCY", 32)
    pause = env_int("SOAK_PAUSE_MS", 20) / 1000.0
    warmup = env_int("SOAK_WARMUP_SECONDS", 300 if seconds >= 1200 else seconds // 4)
    interval = env_int("SOAK_SAMPLE_SECONDS", 10)
    csv_path = os.path.join(OUT_DIR, "soak-%s.csv" % stamp)
    base = chain.sample()
    tally = Tally()
    started = time.time()
    stop_at = started + seconds
    log("soak: %d s, %d workers (pause %d ms between connections), warm-up %d s; samples in %s"
        % (seconds, conc, pause * 1000, warmup, csv_path))
    samples = []

    async def sampler():
        with open(csv_path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["elapsed_s", "rss_kib", "fds", "threads", "connections_ok", "failed", "bytes_checked",
                        "loadavg1"])
            while True:
                s = chain.sample()
                row = [round(time.time() - started), s["rss_kib"], s["fds"], s["threads"], tally.ok, tally.failed,
                       tally.bytes, loadavg().split()[0]]
                w.writerow(row)
                f.flush()
                samples.append(row)
                if len(samples) % 30 == 0:
                    log("soak: t=%ds RSS %d KiB, %d fds, %d ok, %d failed, load %s"
                        % (row[0], row[1], row[2], tally.ok, tally.failed, loadavg()))
                await asyncio.sleep(interval)

    task = asyncio.create_task(sampler())
    await run_pool(chain, range(10_000_000, 10_000_000 + 10**9), conc, tally, stop_at=stop_at, pause=pause)
    duration = time.time() - started
    task.cancel()
    fds_after, settle_s = await settle_fds(chain, base["fds"])
    post = [s for s in samples if s[0] >= warmup]
    rss = [s[1] for s in post]
    fds = [s[2] for s in post]
    r = {"seconds": round(duration), "workers": conc, "pause_ms": int(pause * 1000), "warmup_s": warmup,
         "csv": os.path.relpath(csv_path, ROOT), "samples_after_warmup": len(post),
         "conn_per_s": round(tally.ok / duration, 1), **tally.counts(),
         "fds_before": base["fds"], "fds_after": fds_after, "fds_settle_s": settle_s}
    if rss:
        med = statistics.median(rss)
        r.update({"rss_kib_median": med, "rss_kib_min": min(rss), "rss_kib_max": max(rss),
                  "rss_dev_pct_min": round((min(rss) - med) * 100 / med, 2),
                  "rss_dev_pct_max": round((max(rss) - med) * 100 / med, 2),
                  "fds_min": min(fds), "fds_max": max(fds)})
        # Least-squares slope of RSS over the post-warm-up samples, per hour.
        if len(post) > 2:
            ts = [s[0] for s in post]
            mt, mr = statistics.mean(ts), statistics.mean(rss)
            den = sum((t - mt) ** 2 for t in ts)
            r["rss_kib_per_hour"] = round(sum((t - mt) * (v - mr) for t, v in zip(ts, rss)) / den * 3600, 1) if den else 0
        # In flight there is a descriptor per connection (three with a bridge); beyond that is growth.
        fds_flat = max(fds) <= base["fds"] + 3 * conc + 8
        # Growth is what a leak looks like; a sample below the median is memory given back.
        r["pass"] = (tally.failed == 0 and r["rss_dev_pct_max"] <= 5.0
                     and fds_flat and fds_after <= base["fds"] and chain.alive())
    else:
        r["pass"] = False
    r["load_after"] = loadavg()
    res["soak"] = r
    log("soak: %s" % json.dumps(r))


async def run(mode, chain, stamp):
    res = {"mode": mode, "date": time.strftime("%Y-%m-%d %H:%M:%S"), "binary": chain.binary,
           "nproc": os.cpu_count(), "load_at_start": loadavg()}
    await warm_up(chain, res)
    if mode in ("churn", "all"):
        await mode_churn(chain, res)
    if mode in ("idle", "all"):
        await mode_idle(chain, res)
    if mode == "soak":
        await mode_soak(chain, res, stamp)
    res["load_at_end"] = loadavg()
    return res


def raise_nofile():
    """Raises the open-file limit as far as allowed: both limits to NOFILE where the process may
    raise its hard limit, else the soft limit to the hard one."""
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def build():
    if os.environ.get("DAROROD_BIN"):
        return os.environ["DAROROD_BIN"]
    build_dir = os.path.join(ROOT, "build-churn")
    if os.environ.get("NO_BUILD") != "1":
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-deps.sh")], check=True)
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", build_dir, "-j", "2", "darorod"], check=True)
    return os.path.join(build_dir, "darorod")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["churn", "idle", "soak", "all", "_target"])
    args = parser.parse_args()
    raise_nofile()  # inherited by every process below
    if args.mode == "_target":
        asyncio.run(serve_targets())
        return 0
    binary = build()
    os.makedirs(OUT_DIR, exist_ok=True)
    stamp = os.environ.get("CHURN_STAMP") or time.strftime("%Y%m%d-%H%M%S")
    chain = Chain(binary)
    # Stop everything by PID on SIGTERM/SIGINT/SIGHUP too, not only on a normal end.
    def interrupted(signum, frame):
        raise KeyboardInterrupt()

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, interrupted)
    try:
        chain.start()
        log("chain up: darorod pid %d, forwarded port %d, echo %d, http %d, work dir %s"
            % (chain.pid, chain.remote_port, chain.echo_port, chain.http_port, chain.work))
        res = asyncio.run(run(args.mode, chain, stamp))
    finally:
        chain.stop()
    path = os.path.join(OUT_DIR, "%s-%s.json" % (args.mode, stamp))
    with open(path, "w") as f:
        json.dump(res, f, indent=1)
    verdicts = {k: v["pass"] for k, v in res.items() if isinstance(v, dict) and "pass" in v}
    print(json.dumps(res, indent=1))
    log("results in %s; verdicts %s" % (os.path.relpath(path, ROOT), verdicts))
    return 0 if all(verdicts.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
