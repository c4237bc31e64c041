"""--allow-hosts and --deny-hosts: what a lab device may reach through either local proxy. Each
case names a target the way a device would (a name, an IPv4 or IPv6 literal, a name that the stock
hosts file resolves into a denied range) and checks the answer, that a refused target saw no
connection at all, the count in /metrics and the NOTICE line, told once per host.

The targets are small servers on 127.0.0.1 and ::1 started here; "localhost" is ::1 and 127.0.0.1
(run under scripts/stock-hosts.sh). Names under .example do not resolve: refused by name, they are
never looked up."""
import re
import socket
import threading

import pytest

from conftest import clean_env, free_port, wait_until
from test_faults import PacServer
from test_monitoring import curl, metric
from test_session import start_args, wait_for_forwards


class Target:
    """Answers each connection's request with 200 and its name; a CONNECT first gets 200 and the
    request inside the tunnel is answered so. Counts connections and keeps the request heads, so
    it can stand for an upstream proxy as well."""

    def __init__(self, host, name):
        self.name = name
        self.accepted = 0
        self.heads = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.settimeout(30)
            data = b""
            try:
                while True:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        data += chunk
                    head, _, data = data.partition(b"\r\n\r\n")
                    self.heads.append(head.decode("latin-1"))
                    if head.startswith(b"CONNECT "):
                        conn.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
                        continue
                    body = self.name.encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                                 % (len(body), body))
                    return
            except OSError:
                return

    def close(self):
        self._listener.close()


def _read_all(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        out += chunk
    return out


def plain(remote_port, url, host=None):
    """A plain proxy request through the node (with a Host line of its own, when given); the whole
    answer (b"" when closed without one)."""
    host = host or url.split("/")[2]
    with socket.create_connection(("127.0.0.1", remote_port), timeout=30) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host)).encode())
        return _read_all(s)


def tunnel(remote_port, authority):
    """A CONNECT through the node and, once it is open, a request inside; (status line, answer inside)."""
    with socket.create_connection(("127.0.0.1", remote_port), timeout=30) as s:
        s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (authority, authority)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            if not chunk:
                return head.decode("latin-1"), b""
            head += chunk
        status = head.split(b"\r\n")[0].decode("latin-1")
        if " 200 " not in status + " ":
            return status, _read_all(s)
        s.sendall(b"GET / HTTP/1.1\r\nHost: inside\r\nConnection: close\r\n\r\n")
        return status, _read_all(s)


@pytest.fixture
def targets():
    v4, v6 = Target("127.0.0.1", "v4-target"), Target("::1", "v6-target")
    yield {"v4": v4, "v6": v6}
    v4.close()
    v6.close()


# What each policy lets through, as (how the device names the target, the target that would answer
# or None, allowed). {v4} and {v6} are the targets' ports.
DENY_LOOPBACK_V4 = (["--deny-hosts", "127.0.0.0/8, *.blocked.example"], [
    ("plain", "http://127.0.0.1:{v4}/", "v4", False),            # IPv4 literal in a denied range
    ("plain", "http://[::1]:{v6}/", "v6", True),                 # IPv6 literal, not denied
    ("plain", "http://localhost:{v6}/", "v6", False),            # resolves to ::1 and into 127.0.0.0/8
    ("plain", "http://www.blocked.example/", None, False),       # a wildcard, by name alone
    ("plain", "http://Deep.Sub.BLOCKED.example./x", None, False),
    ("connect", "127.0.0.1:{v4}", "v4", False),
    ("connect", "[::1]:{v6}", "v6", True),
    ("connect", "localhost:{v6}", "v6", False),
    ("connect", "[::ffff:127.0.0.1]:{v4}", "v4", False),         # the mapped form of a denied address
])
ALLOW_V4_DENY_V6 = (["--allow-hosts", "localhost,127.0.0.0/30", "--deny-hosts", "::1"], [
    ("plain", "http://127.0.0.1:{v4}/", "v4", True),             # in an allowed range
    ("plain", "http://localhost:{v4}/", "v4", False),            # allowed by name, but ::1 is denied
    ("plain", "http://[::1]:{v6}/", "v6", False),                # deny wins
    ("plain", "http://127.0.0.5:{v4}/", None, False),            # outside the allowed range
    ("plain", "http://other.example/", None, False),             # not in the allow list: not looked up
    ("connect", "127.0.0.1:{v4}", "v4", True),
    ("connect", "[::1]:{v6}", "v6", False),
    ("connect", "other.example:443", None, False),
])


def _start(darorod, lab_factory, run_client, pac, policy, tmp_path):
    lab = lab_factory(1, 1)
    api = "127.0.0.1:%d" % free_port()
    env = clean_env(lab.client_env())
    extra = ["-f", "--api-address", api, *policy]
    if pac:
        env["HTTP_PROXY_PAC_URL"] = pac.url
        extra.append("-d")
    client = run_client(start_args(darorod, *extra), env)
    wait_for_forwards(lab, client)
    return lab, client, api


@pytest.mark.parametrize("proxy", ["standard", "pac"])
@pytest.mark.parametrize("policy", [DENY_LOOPBACK_V4, ALLOW_V4_DENY_V6], ids=["deny-only", "allow-and-deny"])
def test_policy_over_both_proxies(darorod, lab_factory, run_client, targets, tmp_path, proxy, policy):
    flags, cases = policy
    pac = PacServer('function FindProxyForURL(url, host) { return "DIRECT"; }\n') if proxy == "pac" else None
    try:
        lab, client, api = _start(darorod, lab_factory, run_client, pac, flags, tmp_path)
        port = lab.nodes[0].remote_port
        allowed = denied = 0
        for kind, spec, target, allow in cases:
            where = spec.format(v4=targets["v4"].port, v6=targets["v6"].port)
            before = {k: t.accepted for k, t in targets.items()}
            if kind == "plain":
                answer = plain(port, where)
                status = answer.split(b"\r\n")[0].decode("latin-1")
                body = answer.partition(b"\r\n\r\n")[2]
            else:
                status, body = tunnel(port, where)
            if allow:
                allowed += 1
                assert " 200 " in status, (where, status, body)
                assert body.endswith(targets[target].name.encode()), (where, body)
                continue
            denied += 1
            if proxy == "pac":
                assert status == "", (where, status, body)   # the relay closes without an answer
            elif kind == "connect":
                assert status == "HTTP/1.1 403 Forbidden", (where, status)
            else:
                assert status == "HTTP/1.1 403 Forbidden", (where, status)
                lines = body.decode().splitlines()
                assert len(lines) == 1 and lines[0].startswith("destination not allowed by the client's policy: "), \
                    (where, body)
            # Nothing was dialled.
            assert {k: t.accepted for k, t in targets.items()} == before, where

        text = curl(api, "/metrics")[1]
        labels = 'proxy="%s",result=' % proxy
        assert metric(text, "darorod_proxy_requests_total{%s\"denied\"}" % labels) == denied, text
        assert metric(text, "darorod_proxy_requests_total{%s\"ok\"}" % labels) == allowed, text
        assert metric(text, "darorod_proxy_requests_total{%s\"error\"}" % labels) == 0, text

        # One NOTICE per refused host, however often it is refused.
        first = next(spec for kind, spec, _, allow in cases if not allow and kind == "plain")
        where = first.format(v4=targets["v4"].port, v6=targets["v6"].port)
        plain(port, where)
        plain(port, where)
        host = re.match(r"http://(\[[^]]*\]|[^/:]*)", where).group(1).strip("[]")
        assert wait_until(lambda: metric(curl(api, "/metrics")[1],
                                         "darorod_proxy_requests_total{%s\"denied\"}" % labels) == denied + 2, 10)
        told = [line for line in client.output.splitlines() if "Destination refused: \"%s\"" % host in line]
        assert len(told) == 1, client.output
        assert "NOTICE" in told[0], told
    finally:
        if pac:
            pac.stop()


def test_pac_upstream_targets_are_checked_before_the_upstream_is_asked(darorod, lab_factory, run_client, targets,
                                                                       tmp_path):
    """Through an upstream proxy the target is judged all the same: by name, and where address ranges
    are listed by the addresses it resolves to here; a name that does not resolve here is refused,
    as what it would reach cannot be checked."""
    upstream = Target("127.0.0.1", "upstream")
    pac = PacServer('function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d"; }\n' % upstream.port)
    try:
        lab, client, api = _start(darorod, lab_factory, run_client, pac,
                                  ["--deny-hosts", "127.0.0.0/8,bad.corp.example"], tmp_path)
        port = lab.nodes[0].remote_port
        cases = [
            ("plain", "http://bad.corp.example/", False),       # by name
            ("plain", "http://localhost:{v6}/", False),         # resolves here into the denied range
            ("plain", "http://unresolvable.corp.example/", False),
            ("connect", "127.0.0.1:{v4}", False),
            ("plain", "http://[::1]:{v6}/", True),
            ("connect", "[::1]:{v6}", True),
        ]
        for kind, spec, allow in cases:
            where = spec.format(v4=targets["v4"].port, v6=targets["v6"].port)
            heads = len(upstream.heads)
            if kind == "plain":
                status = plain(port, where).split(b"\r\n")[0].decode("latin-1")
            else:
                status, _ = tunnel(port, where)
            if allow:
                assert " 200 " in status, (where, status)
                assert len(upstream.heads) > heads and where in upstream.heads[heads], upstream.heads
            else:
                assert status == "", (where, status)
                assert len(upstream.heads) == heads, (where, upstream.heads)
        # The upstream goes by the request line: a Host line that is allowed does not vouch for it.
        heads = len(upstream.heads)
        allowed_host = "[::1]:%d" % targets["v6"].port
        assert plain(port, "http://bad.corp.example/", host=allowed_host) == b""
        assert len(upstream.heads) == heads, upstream.heads
        assert "cannot be resolved here to check it" in client.output
        assert metric(curl(api, "/metrics")[1], 'darorod_proxy_requests_total{proxy="pac",result="denied"}') == 5
    finally:
        pac.stop()
        upstream.close()


@pytest.mark.parametrize("flags,message", [
    (["--allow-hosts", "10.0.0.0/33"], '--allow-hosts: "10.0.0.0/33" is not a host name'),
    (["--deny-hosts", "ok.example,http://x.example"], '--deny-hosts: "http://x.example" is not a host name'),
    (["--deny-hosts", "*"], '--deny-hosts: "*" is not'),
    (["--deny-hosts", "10.0.0.0/8", "--bridgeproxyip", "127.0.0.1", "--bridgeproxyport", "3128"],
     "--allow-hosts and --deny-hosts need the local proxy"),
])
def test_bad_lists_are_usage_errors(darorod, tmp_path, flags, message):
    import subprocess
    r = subprocess.run(start_args(darorod, "-f", *flags), env=clean_env(), cwd=tmp_path, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 1, r
    assert message in r.stderr, r.stderr
