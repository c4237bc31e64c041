"""Fixtures for end-to-end tests: the real darorod binary against the lab emulator (session
service + nodes made of stunnel4 and OpenSSH sshd), real local web and echo servers, all on
loopback. Every process a test starts is stopped by PID."""
import http.server
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "lab"))

from emulator import Lab  # noqa: E402
from node import free_port  # noqa: E402,F401


def darorod_binary():
    return os.environ.get("DAROROD_BIN") or os.path.join(ROOT, "build", "darorod")


@pytest.fixture
def darorod(tmp_path):
    """The binary under a unique name, so `stop` (which matches command lines) can only reach
    processes of this test. A hard link where it can be one: a sanitizer build is some 140 MB, and
    a copy per test kept in pytest's last three runs of the suite took tens of gigabytes. The name
    goes when the test ends (a process still running keeps its binary)."""
    path = tmp_path / ("darorod-%s" % uuid.uuid4().hex[:12])
    try:
        os.link(darorod_binary(), path)
    except OSError:
        shutil.copy2(darorod_binary(), path)
    yield str(path)
    path.unlink(missing_ok=True)


def clean_env(extra=None):
    # Every flag reads a DAROROD_ variable: none comes from the environment the tests run in.
    env = {k: v for k, v in os.environ.items()
           if k.upper() not in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "HTTP_PROXY_PAC_URL",
                                "BACKGROUNDINFO") and not k.startswith("DAROROD_")}
    env.update(extra or {})
    return env


class Running:
    """A darorod process started in the background with its output in a file."""

    def __init__(self, argv, env, cwd):
        self.out_path = os.path.join(cwd, "darorod.out")
        self._out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=subprocess.STDOUT)

    @property
    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()


@pytest.fixture
def lab_factory(tmp_path):
    labs = []

    def make(tunnels=1, channels=1, **kwargs):
        lab = Lab(str(tmp_path / ("lab%d" % len(labs))), tunnels, channels, **kwargs).start()
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.stop()


@pytest.fixture
def run_client(tmp_path):
    started = []

    def start(argv, env, cwd=None):
        r = Running(argv, env, cwd or str(tmp_path))
        started.append(r)
        return r

    yield start
    for r in started:
        r.stop()


def wait_until(predicate, timeout=30.0, interval=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def web(tmp_path):
    """A local web server (the host only the user's network can reach) with a page and a blob."""
    root = tmp_path / "www"
    root.mkdir()
    (root / "page.html").write_text("<html>hello from the user's network</html>\n")
    (root / "blob.bin").write_bytes(os.urandom(4 * 1024 * 1024))

    class Handler(_QuietHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=str(root), **kw)

        def translate_path(self, path):
            # Origin servers accept the absolute form too (requests relayed unchanged arrive so).
            if path.startswith(("http://", "https://")):
                path = urllib.parse.urlsplit(path).path
            return super().translate_path(path)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.root = root
    server.url = "http://127.0.0.1:%d" % server.server_address[1]
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def echo():
    """A TCP echo server."""

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            while True:
                data = self.request.recv(65536)
                if not data:
                    return
                self.request.sendall(data)

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.address = "127.0.0.1:%d" % server.server_address[1]
    yield server
    server.shutdown()
    server.server_close()


def squid_hosts_file(directory):
    """A hosts file for squid that maps localhost to 127.0.0.1 only."""
    path = directory / "hosts"
    path.write_text("127.0.0.1 localhost\n")
    return path


def squid_dir():
    """A directory squid can use: it drops to its own user, which must reach it (pytest's are
    private to root), read the files the test puts there and write its logs."""
    import pathlib
    import tempfile
    d = pathlib.Path(tempfile.mkdtemp(prefix="darorod-squid-"))
    os.chmod(d, 0o777)
    return d


def start_squid(d, auth_lines, env=None):
    """A real squid on loopback in directory `d` that admits only requests authenticated by
    `auth_lines` (its auth_param lines). Stop it with stop_squid."""
    port = free_port()
    (d / "squid.conf").write_text("\n".join([
        "http_port 127.0.0.1:%d" % port,
        "pid_filename %s" % (d / "squid.pid"),
        "cache_log %s" % (d / "cache.log"),
        "access_log %s" % (d / "access.log"),
        "coredump_dir %s" % d,
        "cache deny all",
        # squid keeps one address per name from /etc/hosts (::1 for localhost on a stock machine)
        # and does not fall back to the next; the test servers listen on 127.0.0.1.
        "hosts_file %s" % squid_hosts_file(d),
        "shutdown_lifetime 0 seconds",
        *auth_lines,
        "acl authed proxy_auth REQUIRED",
        "http_access allow authed",
        "http_access deny all",
        "",
    ]))
    out = open(d / "squid.out", "wb")
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.Popen(["/usr/sbin/squid", "-N", "-f", str(d / "squid.conf")], stdout=out,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=full_env)

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    assert wait_until(listening, 30), (d / "squid.out").read_text()
    proc.port, proc.dir, proc.out_file = port, d, out
    return proc


def stop_squid(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.out_file.close()
    shutil.rmtree(proc.dir, ignore_errors=True)


@pytest.fixture
def squid(tmp_path):
    """A real squid on loopback demanding Basic credentials (user "lab", password in .password)."""
    d = squid_dir()
    password = "proxy-secret-%s" % uuid.uuid4().hex[:8]
    subprocess.run(["/usr/bin/htpasswd", "-bc", str(d / "htpasswd"), "lab", password], check=True,
                   capture_output=True)
    os.chmod(d / "htpasswd", 0o644)
    proc = start_squid(d, ["auth_param basic program /usr/lib/squid/basic_ncsa_auth %s" % (d / "htpasswd"),
                           "auth_param basic realm lab"])
    proc.password = password
    yield proc
    stop_squid(proc)
