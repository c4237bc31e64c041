"""Faults while a session runs: SSH connections dropped mid-transfer, nodes killed for good, the
remote forward refused, an outgoing proxy that refuses or stays silent, a service that answers
reports and pings with errors, garbage or nothing, a PAC server that is down or serves a runaway
script, and targets in the user's network that refuse or reset. The client must neither crash nor
hang past its own time limits, and must not keep the connections of a fault open (its descriptor
count comes back)."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import uuid

import pytest

from conftest import Running, clean_env, darorod_binary, free_port, wait_until
import device
import node_faults
from emulator import Lab
from test_session import posts, start_args, tcp_sockets, wait_for_forwards

MIB = 1024 * 1024
BIG = 64 * MIB
# How long a session may take to give up once its last way out is gone. Only a hang guard:
# sanitizer builds on a loaded 2-core machine need several times the usual few seconds.
HANG_LIMIT = 120


# --- the client's descriptors --------------------------------------------------------------------

def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_baseline(pid, seconds=1.5):
    """The client's descriptor count once idle: the highest of a few samples, so a report or ping
    that happens to be in flight does not make the baseline too low."""
    samples = []
    deadline = time.time() + seconds
    while time.time() < deadline:
        samples.append(fd_count(pid))
        time.sleep(0.1)
    return max(samples)


def assert_fds_back(client, baseline, slack=2, timeout=20):
    pid = client.proc.pid
    ok = wait_until(lambda: fd_count(pid) <= baseline + slack, timeout, 0.2)
    fds = "/proc/%d/fd" % pid
    assert ok, "descriptors stay at %d (baseline %d): %s" % (
        fd_count(pid), baseline, sorted(os.readlink(os.path.join(fds, f)) for f in os.listdir(fds)))


def one_channel_reports(lab, address):
    """connected values of the one-channel reports about address, in arrival order."""
    states = []
    for r in posts(lab, "status"):
        entries = json.loads(r["body"])["stunnels"]
        if len(entries) == 1 and entries[0]["address"] == address:
            states.append(entries[0]["connected"])
    return states


def full_reports(lab):
    bodies = [json.loads(r["body"]) for r in posts(lab, "status")]
    return [b for b in bodies if len(b["stunnels"]) == len(lab.nodes)]


# --- peers that misbehave on purpose -------------------------------------------------------------

class LoopbackListener:
    """A TCP listener on 127.0.0.1 that hands every accepted connection to `serve` on its own
    thread, until closed."""

    def __init__(self, backlog=16):
        self._closed = False
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(backlog)
        self.port = self._sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            if self._closed:
                conn.close()
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        # close() alone does not wake a thread blocked in accept(): the socket would go on
        # listening until one more connection arrives. shutdown() stops it at once.
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


class Source(LoopbackListener):
    """A host in the user's network that, once a connection has sent it a byte, sends `size` bytes
    and then closes. It records how each connection ended: ("ok", sent) or ("error", sent)."""

    def __init__(self, size=BIG):
        self.block = os.urandom(MIB)
        self.size = size
        digest = hashlib.sha256()
        for _ in range(size // MIB):
            digest.update(self.block)
        self.sha256 = digest.hexdigest()
        self.results = []
        super().__init__()

    def serve(self, conn):
        sent = 0
        try:
            with conn:
                conn.recv(1)
                while sent < self.size:
                    conn.sendall(self.block)
                    sent += len(self.block)
            self.results.append(("ok", sent))
        except OSError:
            self.results.append(("error", sent))


class Resetter(LoopbackListener):
    """A target that answers a connection with a TCP reset, after reading what arrives within half a
    second."""

    def serve(self, conn):
        try:
            conn.settimeout(0.5)
            conn.recv(4096)
        except OSError:
            pass
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


def _read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head, rest


class FaultProxy(LoopbackListener):
    """An outgoing HTTP proxy that relays CONNECT tunnels, except to the targets named in `faults`:
    "403" refuses, "407" asks for Basic credentials on every request, "407-negotiate" asks for
    another scheme only, "silent" accepts the request and never answers, "hangup" closes the
    connection without answering. It records each CONNECT
    as (connection number, target, Proxy-Authorization value)."""

    def __init__(self, faults):
        self.faults = faults
        self.connects = []
        self._relayed = []
        self.silent_open = 0
        self._lock = threading.Lock()
        self._count = 0
        super().__init__(backlog=64)

    def serve(self, conn):
        with self._lock:
            self._count += 1
            number = self._count
        with conn:
            buf = b""
            while True:
                try:
                    head, buf = _read_head(conn, buf)
                except OSError:
                    return
                if head is None:
                    return
                lines = head.decode("latin-1").split("\r\n")
                target = lines[0].split(" ")[1]
                auth = next((l.split(":", 1)[1].strip() for l in lines[1:]
                             if l.lower().startswith("proxy-authorization:")), None)
                with self._lock:
                    self.connects.append((number, target, auth))
                kind = self.faults.get(target)
                if kind == "hangup":
                    return
                if kind == "403":
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                if kind in ("407", "407-negotiate"):
                    scheme = 'Basic realm="lab"' if kind == "407" else "Negotiate"
                    conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: %s\r\n"
                                  "Content-Length: 0\r\n\r\n" % scheme).encode())
                    continue
                if kind == "silent":
                    with self._lock:
                        self.silent_open += 1
                    try:
                        while conn.recv(65536):
                            pass
                    except OSError:
                        pass
                    with self._lock:
                        self.silent_open -= 1
                    return
                self._relay(conn, target, buf)
                return

    def _relay(self, conn, target, early):
        host, port = target.rsplit(":", 1)
        try:
            upstream = socket.create_connection(("127.0.0.1" if host == "localhost" else host, int(port)), 10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        upstream.settimeout(None)
        with self._lock:
            if self._closed:  # cut while this tunnel was being set up
                upstream.close()
                return
            self._relayed += [conn, upstream]
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if early:
            upstream.sendall(early)

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        back.start()
        pump(conn, upstream)
        back.join()
        upstream.close()

    def for_target(self, target):
        with self._lock:
            return [c for c in self.connects if c[1] == target]

    def cut(self):
        """The proxy goes away: no new connections, and every tunnel it carries ends."""
        self.close()
        with self._lock:
            for s in self._relayed:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class PacServer:
    """Serves one PAC script over HTTP until stopped."""

    def __init__(self, script):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = script.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/proxy.pac" % self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def source():
    s = Source()
    yield s
    s.close()


def read_all(sock, limit=None, timeout=30):
    """Reads until end of stream or a reset (or `limit` bytes); returns (byte count, sha256)."""
    sock.settimeout(timeout)
    total, digest = 0, hashlib.sha256()
    try:
        while limit is None or total < limit:
            chunk = sock.recv(65536)
            if not chunk:
                break
            total += len(chunk)
            digest.update(chunk)
    except ConnectionResetError:
        pass
    return total, digest.hexdigest()


def exchange(remote_port, data, timeout=20):
    """Sends data through a node's forwarded port and returns everything that comes back before
    the connection ends (a reset counts as an end). A time-out fails the test: nothing may hang."""
    with socket.create_connection(("127.0.0.1", remote_port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except ConnectionResetError:
            pass
    return received


# --- a session whose pings meet every kind of bad answer (runs alongside the other tests) ---------

PING_ANSWERS = [
    {"status": 500, "body": "<html>true</html>"},  # alive: only the body counts
    {"status": 502, "body": "<html><body>Bad Gateway</body></html>"},
    {"drop": True},  # no answer at all
    {"status": 200, "body": "\u0000\u00ff{garbage"},
    {"status": 200, "body": "true"},  # alive; earlier failures still count
    {"raw": "\u0000\u0001 not HTTP at all\r\n\r\n"},
    {"drop": True},
]


@pytest.fixture(scope="module", autouse=True)
def ping_session(tmp_path_factory):
    """Started when the module starts, since seven pings take over two minutes; the last test of
    the module checks how it ended."""
    d = tmp_path_factory.mktemp("pings")
    binary = str(d / ("darorod-%s" % uuid.uuid4().hex[:12]))
    shutil.copy2(darorod_binary(), binary)
    lab = Lab(str(d / "lab"), 1, 1).start()
    lab.service.scenario.update({"ping": PING_ANSWERS})
    client = Running(start_args(binary, "-f", "-v"), clean_env(lab.client_env()), str(d))
    client.started = time.time()
    yield lab, client
    client.stop()
    lab.stop()


# --- tests ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["standard", "pac"])
def test_ssh_drop_mid_transfer_fails_that_transfer_and_the_channel_recovers(darorod, lab_factory, run_client, web,
                                                                            source, echo, kind):
    lab = lab_factory(1, 2)
    # The full report gets no answer, the one-channel reports an error page and then bytes that are
    # not HTTP: all count as delivered or are merely logged.
    lab.service.scenario.update({"status": [{"drop": True}, {"status": 500, "body": "<html>boom</html>"},
                                            {"raw": "\u0000 not HTTP\r\n\r\n"}]})
    env = clean_env(lab.client_env())
    pac = None
    if kind == "pac":
        pac = PacServer('function FindProxyForURL(url, host) { return "DIRECT"; }\n')
        env["HTTP_PROXY_PAC_URL"] = pac.url
    try:
        _drop_mid_transfer(lab, run_client(start_args(darorod, "-f", "-v", "-d"), env), web, source, echo)
    finally:
        if pac:
            pac.stop()


def _drop_mid_transfer(lab, client, web, source, echo):
    wait_for_forwards(lab, client)
    assert wait_until(lambda: "Done launching tunnels! Total up: 2 / 2" in client.output, 30), client.output
    assert client.output.count("Failed to report session status") == 1
    node = lab.nodes[0]
    status, _, _ = device.http_get(node.remote_port, web.url + "/page.html")
    assert " 200 " in status
    baseline = fd_baseline(client.proc.pid)

    # Idle tunnels share the connection with the transfer; they must end with it too.
    idle = []
    for _ in range(3):
        t, status = device.connect(node.remote_port, echo.address)
        assert " 200 " in status
        t.sendall(b"ping")
        assert t.recv(4) == b"ping"
        idle.append(t)
    s, status = device.connect(node.remote_port, source.address)
    assert " 200 " in status
    with s:
        s.sendall(b"g")
        got, _ = read_all(s, limit=16 * MIB)
        assert got >= 16 * MIB
        # The device stops reading, so the rest of the 64 MiB cannot have left the source yet.
        assert node_faults.drop_ssh_sessions(node)
        rest, _ = read_all(s)
    assert got + rest < BIG
    for t in idle:
        t.close()
    # The client closes its end towards the source: the source's send fails instead of hanging.
    assert wait_until(lambda: source.results, 30), "the source's connection was left open"
    assert source.results[0][0] == "error" and source.results[0][1] < BIG

    reports = lambda: one_channel_reports(lab, node.target_address)  # noqa: E731
    # Down from the retry, up from the reconnection; the two requests may overtake each other.
    assert wait_until(lambda: False in reports() and True in reports(), 30), reports()
    assert len(full_reports(lab)) == 1  # the dropped full report was not sent again
    # The later of the two one-channel reports met the bytes that are not HTTP.
    assert wait_until(lambda: client.output.count("Failed to report session status") >= 2, 10), client.output
    assert wait_until(node.remote_listening, 10)

    # A new 64 MiB transfer over the re-established connection arrives whole.
    s, status = device.connect(node.remote_port, source.address)
    assert " 200 " in status
    with s:
        s.sendall(b"g")
        got, digest = read_all(s)
    assert (got, digest) == (BIG, source.sha256)
    status, _, body = device.http_get(lab.nodes[1].remote_port, web.url + "/page.html")
    assert " 200 " in status
    assert client.proc.poll() is None
    assert_fds_back(client, baseline)


def test_nodes_killed_for_good_end_the_session_only_with_the_last(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 2)
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    assert wait_until(lambda: full_reports(lab), 30)
    first, second = lab.nodes
    baseline = fd_baseline(client.proc.pid)

    node_faults.kill_for_good(first)
    # Three retries, each reported down, then the final report: four reports, all down.
    assert wait_until(lambda: len(one_channel_reports(lab, first.target_address)) >= 4, 30), client.output
    time.sleep(1)
    assert one_channel_reports(lab, first.target_address) == [False] * 4
    assert wait_until(lambda: "Active tunnel count is now 1 / 2" in client.output, 10), client.output
    assert "No more nodes left" not in client.output
    assert client.proc.poll() is None
    status, _, _ = device.http_get(second.remote_port, web.url + "/page.html")
    assert " 200 " in status
    assert_fds_back(client, baseline)

    node_faults.kill_for_good(second)
    assert client.wait(HANG_LIMIT) == 1
    output = client.output
    assert output.count("No more nodes left, terminating...") == 1
    assert "Active tunnel count is now 0 / 2" in output
    # The last channel's final outcome is not reported: the process ends first. Its retries may still
    # have been on their way.
    assert set(one_channel_reports(lab, second.target_address)) <= {False}


def test_refused_remote_forward_counts_as_a_failed_channel(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 2)
    refusing, good = lab.nodes
    node_faults.restart_sshd(refusing, "PermitListen none")
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    assert wait_until(lambda: "Done launching tunnels!" in client.output or client.proc.poll() is not None, 60)
    assert "Done launching tunnels! Total up: 1 / 2" in client.output
    assert wait_until(lambda: full_reports(lab), 10)
    report = {e["address"]: e["connected"] for e in full_reports(lab)[0]["stunnels"]}
    assert report == {refusing.target_address: False, good.target_address: True}
    # Four attempts, each one logged in and refused; none of those connections is left open.
    log = open(os.path.join(refusing.dir, "sshd.log")).read()
    assert log.count("Accepted publickey for root") == 4, log
    assert wait_until(lambda: not node_faults.ssh_sessions(refusing), 10)
    assert not refusing.remote_listening()
    status, _, _ = device.http_get(good.remote_port, web.url + "/page.html")
    assert " 200 " in status
    assert client.proc.poll() is None
    # Nor on our side: only the good channel holds a connection to its node, and the SSH session runs
    # straight on it (no socket pair).
    def node_links():
        return sorted(remote for state, _, remote in tcp_sockets(client.proc.pid)
                      if state == "01" and remote in (refusing.tls_port, good.tls_port))
    assert wait_until(lambda: node_links() == [good.tls_port], 10), node_links()
    assert unix_sockets(client.proc.pid) == []


def unix_sockets(pid):
    """Descriptors of pid that are Unix domain sockets."""
    with open("/proc/net/unix") as f:
        inodes = {line.split()[6] for line in f.readlines()[1:] if len(line.split()) > 6}
    found = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            found.append(fd)
    return found


def test_outgoing_proxy_refusals_and_silence_fail_only_their_channels(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 6)
    forbidden, basic, negotiate, silent, hangup, good = [n.target_address for n in lab.nodes]
    proxy = FaultProxy({forbidden: "403", basic: "407", negotiate: "407-negotiate", silent: "silent",
                        hangup: "hangup"})
    password = "pw-%s" % uuid.uuid4().hex[:8]
    try:
        client = run_client(
            start_args(darorod, "-f", "-v", "-d", "--outgoingproxyip", "127.0.0.1", "--outgoingproxyport",
                       str(proxy.port), "--outgoingproxyuser", "lab", "--outgoingproxypass", password),
            clean_env(lab.client_env()))
        # The silent proxy costs each of the four attempts the dial's 10 s limit.
        assert wait_until(lambda: "Done launching tunnels!" in client.output or client.proc.poll() is not None, 90)
        output = client.output
        assert "Done launching tunnels! Total up: 1 / 6" in output, output
        assert "Forbidden response on " + forbidden in output
        assert "Dial error in %s: http_tunnel: failed proxying 407" % basic in output
        assert "Dial error in %s: http_tunnel: expected 'Basic' Proxy authentication, got: 'Negotiate'" % negotiate \
            in output
        assert "Dial error in %s: tls: DialWithDialer timed out" % silent in output
        assert "Dial error in %s: " % hangup in output
        assert password not in output

        credentials = "Basic " + base64.b64encode(("lab:" + password).encode()).decode()
        assert len(proxy.for_target(forbidden)) == 4
        assert len(proxy.for_target(negotiate)) == 4
        assert len(proxy.for_target(silent)) == 4
        assert len(proxy.for_target(hangup)) == 4
        # After a 407 offering Basic, the same request once more on the same connection; then give up.
        basic_connects = proxy.for_target(basic)
        assert len(basic_connects) == 8
        assert len({number for number, _, _ in basic_connects}) == 4
        assert {auth for _, _, auth in basic_connects} == {credentials}
        # The client hung up on every silent exchange.
        assert wait_until(lambda: proxy.silent_open == 0, 10)

        report = {e["address"]: e["connected"] for e in full_reports(lab)[0]["stunnels"]}
        assert report == {forbidden: False, basic: False, negotiate: False, silent: False, hangup: False, good: True}
        assert wait_until(lab.nodes[5].remote_listening, 10)
        status, _, _ = device.http_get(lab.nodes[5].remote_port, web.url + "/page.html")
        assert " 200 " in status
        assert client.proc.poll() is None
    finally:
        proxy.close()


def test_outgoing_proxy_gone_ends_the_session_once_every_channel_gave_up(darorod, lab_factory, run_client):
    lab = lab_factory(1, 2)
    proxy = FaultProxy({})
    try:
        client = run_client(start_args(darorod, "-f", "-v", "-d", "--outgoingproxyip", "127.0.0.1",
                                       "--outgoingproxyport", str(proxy.port)), clean_env(lab.client_env()))
        wait_for_forwards(lab, client)
        assert wait_until(lambda: "Done launching tunnels! Total up: 2 / 2" in client.output, 30), client.output
        proxy.cut()
        # Both channels lose their connection, fail to reach the proxy on every retry and give up;
        # reports cannot reach the service either.
        try:
            assert client.wait(HANG_LIMIT) == 1
        except subprocess.TimeoutExpired:
            pytest.fail("the session did not end:\n" + client.output)
    finally:
        proxy.close()
    output = client.output
    assert output.count("No more nodes left, terminating...") == 1
    assert "http_tunnel: failed dialing to proxy: " in output
    assert "Failed to report session status" in output


def start_serving(darorod, lab, run_client, web, env):
    """A verbose foreground session that has carried one page: returns it and the node's port."""
    client = run_client(start_args(darorod, "-f", "-v", "-d"), env)
    wait_for_forwards(lab, client)
    port = lab.nodes[0].remote_port
    status, _, _ = device.http_get(port, web.url + "/page.html")
    assert " 200 " in status
    return client, port


@pytest.mark.parametrize("kind", ["standard", "pac"])
def test_refusing_and_resetting_targets_close_only_their_connection(darorod, lab_factory, run_client, web, kind):
    lab = lab_factory(1, 1)
    env = clean_env(lab.client_env())
    pac = None
    if kind == "pac":
        pac = PacServer('function FindProxyForURL(url, host) { return "DIRECT"; }\n')
        env["HTTP_PROXY_PAC_URL"] = pac.url
    resetter = Resetter()
    refused = "127.0.0.1:%d" % free_port()
    try:
        client, port = start_serving(darorod, lab, run_client, web, env)
        baseline = fd_baseline(client.proc.pid)

        def connect(target):
            return ("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode()

        def get(target):
            return ("GET http://%s/ HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, target)).encode()

        for _ in range(5):
            # A refused target: the standard proxy answers, the PAC proxy just closes.
            answer = exchange(port, connect(refused))
            assert answer == (b"HTTP/1.1 502 Bad Gateway\r\n\r\n" if kind == "standard" else b"")
            answer = exchange(port, get(refused))
            assert answer.startswith(b"HTTP/1.1 500 ") if kind == "standard" else answer == b""
            # A resetting target: the tunnel opens, then ends with the target's reset.
            answer = exchange(port, connect(resetter.address) + b"hello")
            assert answer in (b"HTTP/1.1 200 Connection established\r\n\r\n",
                              b"HTTP/1.1 200 Connection Established\r\n\r\n", b"HTTP/1.0 200 OK\r\n\r\n"), answer
            answer = exchange(port, get(resetter.address))
            assert answer == b"" or answer.startswith((b"HTTP/1.1 500 ", b"HTTP/1.1 502 ")), answer

        status, _, body = device.http_get(port, web.url + "/page.html")
        assert " 200 " in status
        assert body == (web.root / "page.html").read_bytes()
        assert client.proc.poll() is None
        assert_fds_back(client, baseline)
    finally:
        resetter.close()
        if pac:
            pac.stop()


RUNAWAY_LOOP = "function FindProxyForURL(url, host) { while (true) {} }\n"
RUNAWAY_MEMORY = ("function FindProxyForURL(url, host) {\n"
                  "  var a = [], s = 'x'; while (true) { s = s + s + a.length; a.push(s); }\n}\n")


@pytest.mark.parametrize("script, message", [
    (None, "Failed to download PAC file: "),
    (RUNAWAY_LOOP, "Failed to find proxy entry (execution timeout)"),
    (RUNAWAY_MEMORY, "Failed to find proxy entry ("),  # the engine's heap cap, not the deadline
], ids=["down", "endless-loop", "endless-allocation"])
def test_pac_failure_at_start_ends_the_start_with_1(darorod, lab_factory, tmp_path, script, message):
    lab = lab_factory(1, 1)
    pac = PacServer(script) if script else None
    env = clean_env(lab.client_env())
    env["HTTP_PROXY_PAC_URL"] = pac.url if pac else "http://127.0.0.1:%d/proxy.pac" % free_port()
    try:
        result = subprocess.run(start_args(darorod), env=env, cwd=tmp_path, capture_output=True, timeout=60)
    finally:
        if pac:
            pac.stop()
    assert result.returncode == 1, result.stdout + result.stderr
    assert message in result.stderr.decode()
    assert posts(lab, "start") == []


def test_pac_runaway_for_one_host_closes_only_that_connection(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 1)
    pac = PacServer('function FindProxyForURL(url, host) {\n'
                    '  if (host == "runaway.invalid") { while (true) {} }\n'
                    '  return "DIRECT";\n}\n')
    env = clean_env(lab.client_env())
    env["HTTP_PROXY_PAC_URL"] = pac.url
    try:
        client, port = start_serving(darorod, lab, run_client, web, env)
    finally:
        pac.stop()
    # The script was fetched once: a new host is decided from it with the PAC server gone.
    status, _, _ = device.http_get(port, web.url.replace("127.0.0.1", "localhost") + "/page.html")
    assert " 200 " in status
    assert exchange(port, b"GET http://runaway.invalid/ HTTP/1.1\r\nHost: runaway.invalid\r\n\r\n", 30) == b""
    # A lab device cannot end the session: the runaway closes its own connection only.
    status, _, _ = device.http_get(port, web.url + "/page.html")
    assert " 200 " in status
    assert client.proc.poll() is None
    assert wait_until(lambda: 'PAC decision for host "runaway.invalid" failed, connection closed: '
                              'Failed to find proxy entry (' in client.output), client.output


def test_pac_server_down_closes_the_connection_and_the_session_goes_on(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 1)
    env = clean_env(lab.client_env())
    env["HTTP_PROXY_PAC_URL"] = "http://127.0.0.1:%d/proxy.pac" % free_port()
    # Without detection nothing reads the PAC file until the lab's first connection.
    client = run_client(start_args(darorod, "-f", "-v", "-d"), env)
    wait_for_forwards(lab, client)
    request = ("GET %s/page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % web.url).encode()
    for _ in range(2):  # a failed download is not remembered: each connection tries again
        assert exchange(lab.nodes[0].remote_port, request, 30) == b""
    assert client.proc.poll() is None
    line = 'PAC decision for host "127.0.0.1" failed, connection closed: Failed to download PAC file: '
    assert wait_until(lambda: client.output.count(line) == 2), client.output


def test_pings_answered_with_errors_garbage_and_nothing(ping_session):
    """Runs last: the session started with the module has had its seven pings by now or soon."""
    lab, client = ping_session
    remaining = client.started + 20 * len(PING_ANSWERS) + 60 - time.time()
    assert client.wait(max(remaining, 5)) == 255
    output = client.output
    assert output.count("Ping!") == 2
    assert "Session is no longer active on server, shutting down..." in output
    # One request per ping: a dropped ping is not sent again.
    assert len(posts(lab, "ping")) == len(PING_ANSWERS)
