"""Sessions whose own connections leave through the user's outgoing proxy, and the PAC routing
local proxy; the five-failed-pings end of a session."""
import json
import os
import socket

from conftest import clean_env, wait_until
import device
from test_session import TOKEN, posts, start_args, thread_count, wait_for_forwards


def test_outgoing_proxy_carries_service_requests_and_node_connections(darorod, lab_factory, run_client, web, squid):
    lab = lab_factory(1, 1)
    client = run_client(
        start_args(darorod, "-f", "-v", "-d", "--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", str(squid.port),
                   "--outgoingproxyuser", "lab", "--outgoingproxypass", squid.password),
        clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    status, _, body = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
    assert status.startswith("HTTP/1.1 200")
    output = client.output
    client.stop()  # squid logs a tunnel when it ends
    node_line = "CONNECT %s lab " % lab.nodes[0].target_address  # authenticated as the given user
    assert wait_until(lambda: node_line in (squid.dir / "access.log").read_text(), 15)
    assert "CONNECT localhost:%d lab " % lab.service.port in (squid.dir / "access.log").read_text()
    # The INFO line shows the proxy with its password masked, and the password appears nowhere.
    assert "Client outgoing proxy set to http://lab:***@127.0.0.1:%d" % squid.port in output
    assert squid.password not in output


def test_pac_routing_proxy_serves_the_lab(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 1)
    (web.root / "proxy.pac").write_text('function FindProxyForURL(url, host) { return "DIRECT"; }\n')
    env = clean_env(lab.client_env())
    env["HTTP_PROXY_PAC_URL"] = web.url + "/proxy.pac"
    client = run_client(start_args(darorod, "-f", "-v"), env)
    wait_for_forwards(lab, client)
    status, _, body = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
    assert " 200 " in status
    assert body == (web.root / "page.html").read_bytes()
    assert "Starting PAC proxy server..." in client.output
    assert "[DIRECT] Using direct connection for URL: 127.0.0.1" in client.output
    # The decision ran on a thread started for it: no idle pool of decision threads.
    assert thread_count(client.proc.pid) <= 8


def test_pac_failure_for_one_host_closes_only_that_connection(darorod, lab_factory, run_client, web):
    """A lab device names a host the PAC script fails on: that connection closes and the failure is
    logged with the host escaped; the session goes on and other hosts still work."""
    lab = lab_factory(1, 1)
    (web.root / "proxy.pac").write_text(
        'function FindProxyForURL(url, host) {\n'
        '  if (host.indexOf("broken") >= 0) throw new Error("no rule for " + host);\n'
        '  return "DIRECT";\n'
        '}\n')
    env = clean_env(lab.client_env())
    env["HTTP_PROXY_PAC_URL"] = web.url + "/proxy.pac"
    client = run_client(start_args(darorod, "-f", "-v"), env)
    wait_for_forwards(lab, client)
    with socket.create_connection(("127.0.0.1", lab.nodes[0].remote_port), timeout=30) as s:
        s.sendall(b"GET http://broken.invalid/ HTTP/1.1\r\nHost: broken\x1b[31m.invalid\r\n\r\n")
        assert s.recv(65536) == b""
    status, _, body = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
    assert " 200 " in status
    assert body == (web.root / "page.html").read_bytes()
    assert client.proc.poll() is None
    line = 'PAC decision for host "broken\\x1b[31m.invalid" failed, connection closed: ' \
           'Failed to find proxy entry (Error: no rule for broken\\x1b[31m.invalid)'
    assert line in client.output
    assert "\x1b[31m.invalid" not in client.output


def test_five_failed_pings_end_the_session_with_255(darorod, lab_factory, run_client):
    lab = lab_factory(1, 1)
    lab.service.scenario.update({"ping": {"status": 200, "body": "false"}})
    client = run_client(start_args(darorod, "-f"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    # Five pings 20 s apart, then the session gives up.
    assert client.wait(160) == 255
    assert "Session is no longer active on server, shutting down..." in client.output
    pings = posts(lab, "ping")
    assert len(pings) == 5
    assert all(p["path"] == "/v3/client/session/ping/ro-ot" for p in pings)
