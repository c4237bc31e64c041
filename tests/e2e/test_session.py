"""A whole session end to end: start (foreground and background), traffic from the lab through
the node, the reverse SSH tunnel and the local proxy to a host in the user's network, the
reports the service sees, stop and doctor."""
import json
import os
import socket
import subprocess
import threading

import pytest

from conftest import clean_env, wait_until
import device

TOKEN = "e2e-secret-token-7f3a9c"


def start_args(binary, *extra):
    return [binary, "start", "-c", "localhost", "-s", TOKEN, *extra]


def posts(lab, endpoint):
    return [r for r in lab.service.requests() if r["path"].startswith("/v3/client/session/" + endpoint)]


def header(record, name):
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None


def wait_for_forwards(lab, client, timeout=60):
    ok = wait_until(lambda: all(n.remote_listening() for n in lab.nodes) or client.proc.poll() is not None,
                    timeout)
    assert ok and client.proc.poll() is None, client.output


def connect_roundtrip(remote_port, target, payload):
    """Sends payload through a CONNECT tunnel to an echo server and reads it back. The forwarded
    connection has no half-close, so the sender keeps its side open until everything is back."""
    s, status = device.connect(remote_port, target)
    assert status == "HTTP/1.0 200 OK"
    received = bytearray()
    with s:
        sender = threading.Thread(target=s.sendall, args=(payload,))
        sender.start()
        while len(received) < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
        sender.join()
    return bytes(received)


def test_foreground_session_carries_http_and_connect_and_reports(darorod, lab_factory, run_client, web, echo, tmp_path):
    lab = lab_factory(1, 1)
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    node = lab.nodes[0]

    status, _, body = device.http_get(node.remote_port, web.url + "/page.html")
    assert status.startswith("HTTP/1.1 200")
    assert body == (web.root / "page.html").read_bytes()
    status, _, body = device.http_get(node.remote_port, web.url + "/blob.bin")
    assert body == (web.root / "blob.bin").read_bytes()
    payload = os.urandom(3 * 1024 * 1024)
    assert connect_roundtrip(node.remote_port, echo.address, payload) == payload

    start = posts(lab, "start")
    assert len(start) == 1
    assert json.loads(start[0]["body"]) == {"blockedDomains": {}, "directDomains": []}
    assert header(start[0], "Quentra-Authorization") == TOKEN
    assert header(start[0], "Quentra-TenantId") == "localhost"
    assert wait_until(lambda: len(posts(lab, "status")) >= 1)
    report = json.loads(posts(lab, "status")[0]["body"])
    assert report == {"tunnelId": "ro-ot", "stunnels": [{"address": node.target_address, "connected": True}]}
    assert os.path.exists(tmp_path / "darorod.out")
    assert "Session started. Tunnel ID: ro-ot" in client.output
    # The line follows the status report's answer, which the service may not have sent yet.
    assert wait_until(lambda: "Done launching tunnels! Total up: 1 / 1" in client.output, 30), client.output
    # The foreground run leaves its success flag file.
    assert [f for f in os.listdir(tmp_path) if f.endswith(".success")]
    assert TOKEN not in client.output


def tcp_sockets(pid):
    """(state, local port, remote port) of each TCP socket the process holds, IPv4 and IPv6."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[9] in inodes:
                    local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
                    found.append((fields[3], local, remote))
    return found


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def device_recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_forwarded_connections_reach_the_local_proxy_without_a_socket(darorod, lab_factory, run_client, echo):
    """A tunnel through the channel is served by the local proxy in process: while it is open the
    client holds no TCP connection to or from its own proxy port, only the listener."""
    lab = lab_factory(1, 1)
    client = run_client(start_args(darorod, "-f"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    listen_state = "0A"
    listeners = [local for state, local, _ in tcp_sockets(client.proc.pid) if state == listen_state]
    assert len(listeners) == 1, tcp_sockets(client.proc.pid)
    proxy_port = listeners[0]
    s, status = device.connect(lab.nodes[0].remote_port, echo.address)
    with s:
        assert status == "HTTP/1.0 200 OK"
        s.sendall(b"ping")
        assert device_recv_exactly(s, 4) == b"ping"
        held = tcp_sockets(client.proc.pid)
        assert [c for c in held if c[0] != listen_state and proxy_port in c[1:]] == [], held


def test_two_tunnels_of_three_channels_all_carry_traffic(darorod, lab_factory, run_client, web):
    lab = lab_factory(2, 3)
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    for node in lab.nodes:
        status, _, body = device.http_get(node.remote_port, web.url + "/page.html")
        assert status.startswith("HTTP/1.1 200"), node.target_address
        assert body == (web.root / "page.html").read_bytes()
    assert wait_until(lambda: len(posts(lab, "status")) >= 1)
    report = json.loads(posts(lab, "status")[0]["body"])
    assert sorted(e["address"] for e in report["stunnels"]) == sorted(n.target_address for n in lab.nodes)
    assert all(e["connected"] for e in report["stunnels"])
    # The line follows the status report's answer, which the service may not have sent yet.
    assert wait_until(lambda: "Done launching tunnels! Total up: 6 / 6" in client.output, 30), client.output
    # Six channels on the event loop: no thread of their own, no TCP listener but the local proxy's.
    assert thread_count(client.proc.pid) <= 8
    listeners = [local for state, local, _ in tcp_sockets(client.proc.pid) if state == "0A"]
    assert len(listeners) == 1, listeners


def proc_cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read()


def proc_environ(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return f.read()


def pids_running(binary):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if binary.encode() in proc_cmdline(int(entry)).split(b"\0")[0]:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def test_background_start_prints_the_tunnel_id_and_stop_ends_the_copy(darorod, lab_factory, web, tmp_path):
    lab = lab_factory(1, 1)
    env = clean_env(lab.client_env())
    result = subprocess.run(start_args(darorod, "-v"), env=env, cwd=tmp_path, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == b"ro-ot\n"
    assert not [f for f in os.listdir(tmp_path) if f.endswith((".success", ".error"))]

    copies = pids_running(darorod)
    assert len(copies) == 1
    copy = copies[0]
    try:
        status, _, body = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
        assert status.startswith("HTTP/1.1 200")
        # Neither the token nor the handoff are readable from the copy's command line or environment.
        assert TOKEN.encode() not in proc_cmdline(copy)
        assert b"--uid=" in proc_cmdline(copy)
        environ = proc_environ(copy)
        assert TOKEN.encode() not in environ
        assert b"BACKGROUNDINFO=" not in environ or b"BACKGROUNDINFO=\0" in environ
    finally:
        stop = subprocess.run([darorod, "stop"], env=clean_env(), cwd=tmp_path, capture_output=True, timeout=60)
    assert stop.returncode == 0
    assert stop.stdout.decode().rstrip("\n").split("\n")[-1].endswith("Quentra Darorod session terminated!")
    assert wait_until(lambda: not pids_running(darorod), 10)


def test_dropped_ssh_connection_is_reported_down_then_up(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 1)
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    assert wait_until(lambda: len(posts(lab, "status")) >= 1)
    node = lab.nodes[0]
    sshd = node.procs[0]
    sessions = subprocess.run(["pgrep", "-P", str(sshd.pid)], capture_output=True, text=True).stdout.split()
    assert sessions
    for pid in sessions:
        os.kill(int(pid), 9)

    def reported():
        states = [json.loads(r["body"])["stunnels"][0]["connected"] for r in posts(lab, "status")[1:]]
        return False in states and states[-1] is True

    # Generous: the reconnect waits out the retry pause, and sanitizer builds are slow.
    assert wait_until(reported, 90), [r["body"] for r in posts(lab, "status")]
    assert wait_until(node.remote_listening, 10)
    status, _, _ = device.http_get(node.remote_port, web.url + "/page.html")
    assert status.startswith("HTTP/1.1 200")


def test_no_channel_up_ends_with_255_and_the_error_flag_file(darorod, lab_factory, run_client, tmp_path):
    lab = lab_factory(1, 2)
    for node in lab.nodes:
        node.stop()
    client = run_client(start_args(darorod, "-f"), clean_env(lab.client_env()))
    assert client.wait(60) == 255
    assert "No tunnls are active, exiting..." in client.output
    assert [f for f in os.listdir(tmp_path) if f.endswith(".error")]


@pytest.mark.parametrize("answer, status, line", [
    ({"status": 401, "body": ""}, 255,
     "Can't start Quentra Darorod session:  wrong offline token, Please make sure that the provided token is valid"),
    ({"status": 500, "body": "oops"}, 255,
     "Can't start Quentra Darorod session:  server error with status 500, please make sure that all provided "
     "parameters are valid"),
    ({"status": 403, "json": {"userMessage": "tenant suspended"}}, 255, "Can't start Quentra Darorod session:  tenant suspended"),
    ({"status": 200, "body": "<html>not json</html>"}, 1, "Can't decode response "),
    ({"status": 200, "json": {"TunnelId": "x", "Tunnels": []}}, 1,
     "Can't start Quentra Darorod session - No tunnels in cloud"),
    ({"status": 200, "json": {"TunnelId": "x", "Tunnels": [{"Channels": []}]}}, 1,
     "Can't start Quentra Darorod session - No tunnels in cloud"),
])
def test_start_errors(darorod, lab_factory, tmp_path, answer, status, line):
    lab = lab_factory(1, 1)
    lab.service.scenario.update({"start": answer})
    result = subprocess.run(start_args(darorod), env=clean_env(lab.client_env()), cwd=tmp_path,
                            capture_output=True, timeout=60)
    assert result.returncode == status, result.stdout
    assert line in result.stdout.decode()


def test_probes_fail_for_an_unreachable_node(darorod, lab_factory, tmp_path):
    lab = lab_factory(1, 1)
    lab.nodes[0].stop()
    result = subprocess.run(start_args(darorod, "--no-skiptests"), env=clean_env(lab.client_env()), cwd=tmp_path,
                            capture_output=True, timeout=90)
    assert result.returncode == 1
    assert "Connectivity test failed to Quentra node server " + lab.nodes[0].target_address in result.stdout.decode()


def test_doctor_reports_success_and_failures(darorod, lab_factory, tmp_path):
    lab = lab_factory(1, 2)
    env = clean_env(lab.client_env())
    ok = subprocess.run([darorod, "doctor", "-c", "localhost", "-s", TOKEN], env=env, cwd=tmp_path,
                        capture_output=True, timeout=90)
    out = ok.stdout.decode()
    assert ok.returncode == 0, out
    assert "Quentra services reached successfully" in out
    assert "Quentra servers reached successfully" in out
    assert [f for f in os.listdir(tmp_path) if f.endswith(".success")]

    lab.service.scenario.update({"start": {"status": 401, "body": ""}})
    bad = subprocess.run([darorod, "doctor", "-c", "localhost", "-s", "wrong"], env=env, cwd=tmp_path,
                         capture_output=True, timeout=60)
    out = bad.stdout.decode()
    assert bad.returncode == 255
    assert "Got error: wrong offline token, Please make sure that the provided token is valid" in out
    assert "contact your IT department to whitelist the following: '*" + lab.suffix + ":443'" in out

    lab.service.scenario.update({"start": {"status": 200, "session": lab.session_spec()}})
    for node in lab.nodes:
        node.stop()
    down = subprocess.run([darorod, "doctor", "-c", "localhost", "-s", TOKEN], env=env, cwd=tmp_path,
                          capture_output=True, timeout=90)
    assert down.returncode == 255
    assert "No tunnls are active, exiting..." in down.stdout.decode()


def test_bridge_proxy_receives_the_forwarded_connections(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 1)
    web_port = web.server_address[1]
    # The bridge here is the web server itself: forwarded connections are delivered to it as they are.
    client = run_client(start_args(darorod, "-f", "--bridgeproxyip", "127.0.0.1", "--bridgeproxyport", str(web_port)),
                        clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    status, _, body = device.http_get(lab.nodes[0].remote_port, "/page.html")
    assert " 200 " in status
    assert body == (web.root / "page.html").read_bytes()


def test_reconnects_leave_no_descriptors_behind(darorod, lab_factory, run_client, web):
    """Each SSH attempt opens its own connection through the channel's tunnel; a dropped one must be
    closed whole, or every reconnect leaks descriptors until the process runs out."""
    lab = lab_factory(1, 1)
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    node = lab.nodes[0]
    sshd = node.procs[0]

    def sessions():
        return set(subprocess.run(["pgrep", "-P", str(sshd.pid)], capture_output=True, text=True).stdout.split())

    def descriptors():
        return len(os.listdir("/proc/%d/fd" % client.proc.pid))

    status, _, _ = device.http_get(node.remote_port, web.url + "/page.html")
    assert status.startswith("HTTP/1.1 200")
    baseline = descriptors()
    for _ in range(4):
        killed = sessions()
        assert killed
        for pid in killed:
            os.kill(int(pid), 9)
        assert wait_until(lambda: (sessions() - killed) and node.remote_listening(), 60), client.output
        status, _, _ = device.http_get(node.remote_port, web.url + "/page.html")
        assert status.startswith("HTTP/1.1 200")
    assert wait_until(lambda: descriptors() <= baseline, 10), (baseline, descriptors())
