"""The graceful drain (--drain-timeout), against the lab emulator: on SIGTERM or `stop` the node's
remote forward is cancelled at once, /readyz turns 503 "draining", a CONNECT tunnel that is moving
data finishes its transfer, and the process then ends as the signal ends it (summary, ready file
gone); a second signal or the drain time ends it with the tunnel still open; a lost SSH connection
is not made again; without the flag a signal ends the session at once, as before."""
import hashlib
import json
import os
import re
import signal
import socket
import socketserver
import subprocess
import threading
import time

import pytest

from conftest import clean_env, free_port, wait_until
import device
from test_monitoring import curl, kill_ssh_sessions
from test_session import pids_running, start_args, wait_for_forwards

FIRST = 256 * 1024
REST = 3 * 1024 * 1024 + 17


class GatedSource:
    """A TCP server that sends each connection FIRST bytes, then waits until release() to send the
    REST and close: a transfer the test holds in the middle."""

    def __init__(self):
        self.payload = os.urandom(FIRST + REST)
        self.released = threading.Event()
        self.served = threading.Event()
        source = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.sendall(source.payload[:FIRST])
                if source.released.wait(60):
                    self.request.sendall(source.payload[FIRST:])
                    source.served.set()

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.address = "127.0.0.1:%d" % self.server.server_address[1]

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def source():
    s = GatedSource()
    yield s
    s.close()


class Transfer:
    """A device's CONNECT tunnel through the node to the gated source, read on a thread until the
    tunnel ends."""

    def __init__(self, node, source):
        self.sock, status, first = device.connect_to_speaker(node.remote_port, source.address, timeout=60)
        assert status == "HTTP/1.0 200 OK"
        self.received = bytearray(first)
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        assert wait_until(lambda: len(self.received) >= FIRST, 30), len(self.received)

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.received += chunk
        except OSError:
            pass
        finally:
            self.ended.set()

    def digest(self):
        return hashlib.sha256(bytes(self.received)).hexdigest()

    def close(self):
        self.sock.close()


def foreground(darorod, run_client, lab, tmp_path, *extra):
    """A foreground session with the monitoring API and a ready file, up and forwarding."""
    address = "127.0.0.1:%d" % free_port()
    ready_file = tmp_path / "ready.json"
    client = run_client(start_args(darorod, "-f", "--api-address", address, "--ready-file", str(ready_file),
                                   *extra), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    assert wait_until(lambda: curl(address, "/readyz") == (200, "ok"), 30), client.output
    return client, address, ready_file


def open_connections(address):
    return json.loads(curl(address, "/info")[1])["channels"][0]["connections"]["active"]


def assert_ended_with_summary(output, ready_file):
    assert not ready_file.exists()
    assert "Session summary: channels 1, connections " in output


@pytest.mark.parametrize("how", ["sigterm", "stop"])
def test_drain_cancels_the_forward_and_lets_the_open_tunnel_finish(how, darorod, lab_factory, run_client, source,
                                                                   tmp_path):
    lab = lab_factory(1, 1)
    node = lab.nodes[0]
    env = clean_env(lab.client_env())
    log_file = tmp_path / "darorod.log"
    if how == "sigterm":
        client, address, ready_file = foreground(darorod, run_client, lab, tmp_path, "--drain-timeout", "10")
        output = lambda: client.output  # noqa: E731
    else:
        # `stop` reaches the background copy, which was handed the flag by the user's process.
        ready_file = tmp_path / "ready.json"
        started = subprocess.run(start_args(darorod, "--api-address", "127.0.0.1:0", "--ready-file", str(ready_file),
                                            "--logfile", str(log_file), "--drain-timeout", "10"),
                                 env=env, cwd=tmp_path, capture_output=True, timeout=60)
        assert started.returncode == 0, started.stdout + started.stderr
        address = json.loads(ready_file.read_text())["apiAddress"]
        assert wait_until(lambda: curl(address, "/readyz") == (200, "ok"), 30)
        output = lambda: log_file.read_text()  # noqa: E731
    transfer = Transfer(node, source)
    try:
        # The probes of the forward have ended: the tunnel is the one connection open.
        assert wait_until(lambda: open_connections(address) == 1, 10)
        signalled = time.monotonic()
        if how == "sigterm":
            client.proc.send_signal(signal.SIGTERM)
        else:
            stop = subprocess.run([darorod, "stop"], env=clean_env(), cwd=tmp_path, capture_output=True, timeout=60)
            assert stop.returncode == 0
        # The count is taken as the drain starts: read it before probing the node's port, since a
        # probe that reaches the node before the cancel is a connection of its own.
        assert wait_until(lambda: "Draining the session for up to 10 s (the nodes send no new connections), "
                          "open connections: " in output(), 5), output()
        assert re.search(r"Draining the session .*, open connections: (\d+)", output()).group(1) == "1", output()
        # The node stops listening for us at once: a new device connection is refused by the node.
        assert wait_until(lambda: not node.remote_listening(), 5), output()
        assert curl(address, "/readyz") == (503, "draining")
        assert curl(address, "/healthz") == (200, "ok")
        assert ready_file.exists()
        # The open tunnel goes on and completes its transfer.
        source.release()
        assert transfer.ended.wait(30)
        assert transfer.digest() == hashlib.sha256(source.payload).hexdigest()
    finally:
        transfer.close()
    # Then the session ends as the signal ends it, well before the drain time is up.
    if how == "sigterm":
        assert client.wait(30) == -signal.SIGTERM
    else:
        assert wait_until(lambda: not pids_running(darorod), 30)
    assert time.monotonic() - signalled < 9
    assert "Drain done: no connection is open" in output()
    assert_ended_with_summary(output(), ready_file)
    assert curl(address, "/readyz")[0] == 0


@pytest.mark.parametrize("end", ["second signal", "drain time"])
def test_a_tunnel_left_open_is_cut_by_a_second_signal_or_the_drain_time(end, darorod, lab_factory, run_client, source,
                                                                        tmp_path):
    lab = lab_factory(1, 1)
    node = lab.nodes[0]
    limit = "60" if end == "second signal" else "3"
    client, address, ready_file = foreground(darorod, run_client, lab, tmp_path, "--drain-timeout", limit)
    transfer = Transfer(node, source)
    try:
        assert wait_until(lambda: open_connections(address) == 1, 10)
        signalled = time.monotonic()
        client.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: curl(address, "/readyz") == (503, "draining"), 5), client.output
        assert not node.remote_listening()
        if end == "second signal":
            client.proc.send_signal(signal.SIGTERM)
            assert client.wait(10) == -signal.SIGTERM
            assert "Drain cut short by a second signal, open connections: 1" in client.output
        else:
            assert client.wait(30) == -signal.SIGTERM
            assert time.monotonic() - signalled >= 2.5
            assert "Drain timed out after 3 s, open connections: 1" in client.output
        # The tunnel went with the process, its transfer unfinished.
        assert transfer.ended.wait(10)
        assert len(transfer.received) < FIRST + REST
    finally:
        transfer.close()
    assert "Drain done" not in client.output
    assert_ended_with_summary(client.output, ready_file)


def test_a_connection_lost_during_the_drain_is_not_made_again(darorod, lab_factory, run_client, source, tmp_path):
    lab = lab_factory(1, 1)
    node = lab.nodes[0]
    client, address, ready_file = foreground(darorod, run_client, lab, tmp_path, "--drain-timeout", "30", "-v")
    sshd_log = lambda: open(os.path.join(node.dir, "sshd.log")).read()  # noqa: E731
    transfer = Transfer(node, source)
    try:
        assert wait_until(lambda: open_connections(address) == 1, 10)
        client.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: curl(address, "/readyz") == (503, "draining"), 5), client.output
        kill_ssh_sessions(node)
        assert wait_until(lambda: "connection lost" in client.output, 10), client.output
        # Well past the first pauses before a new attempt: none is made, and the channel does not
        # give up either (that would end the session with its own status).
        time.sleep(3)
        assert sshd_log().count("Accepted publickey") == 1, sshd_log()
        assert client.proc.poll() is None, client.output
        # The local proxy's side of the tunnel ends once its target speaks into the lost channel.
        source.release()
        assert wait_until(lambda: client.proc.poll() is not None, 15), client.output
        assert client.proc.returncode == -signal.SIGTERM
    finally:
        transfer.close()
    assert "No more nodes left" not in client.output
    assert "Drain done: no connection is open" in client.output
    assert_ended_with_summary(client.output, ready_file)


def test_without_a_drain_time_a_signal_ends_the_session_at_once(darorod, lab_factory, run_client, source, tmp_path):
    lab = lab_factory(1, 1)
    client, address, ready_file = foreground(darorod, run_client, lab, tmp_path)
    transfer = Transfer(lab.nodes[0], source)
    try:
        client.proc.send_signal(signal.SIGTERM)
        assert client.wait(10) == -signal.SIGTERM
        assert transfer.ended.wait(10)
        assert len(transfer.received) < FIRST + REST
    finally:
        transfer.close()
    assert "Drain" not in client.output
    assert_ended_with_summary(client.output, ready_file)


def test_drain_timeout_is_checked_and_documented(darorod):
    for bad in ("-1", "x", str(24 * 3600 + 1)):
        r = subprocess.run([darorod, "start", "-c", "c", "-s", "t", "--drain-timeout", bad], env=clean_env(),
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 1 and "--drain-timeout" in r.stderr, (bad, r.stderr)
    helped = subprocess.run([darorod, "help", "start"], capture_output=True, text=True, timeout=30)
    assert "--drain-timeout <seconds>" in helped.stderr
