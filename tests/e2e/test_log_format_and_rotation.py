"""JSON log lines (`--log-format json`) on the console and in the log file, and the log file
reopened on SIGHUP for logrotate: a whole session's lines, remote text with control bytes, and a
rotation while the lab's traffic is being logged."""
import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import clean_env, free_port, wait_until
import device
from emulator import SSHD_TUNNEL_ID
from test_session import TOKEN, connect_roundtrip, pids_running, start_args, wait_for_forwards

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
LEVELS = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"}
# "15:04:05.000 NOTICE 001 > message", the text form of a file line.
TEXT_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} [A-Z]+ ([0-9a-f]{3,}) > ")
# What no log output may hold raw: C0 controls but the line feed, DEL, C1 controls in UTF-8.
RAW_CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def json_lines(data):
    """Every line of `data` (bytes) as a JSON object with the fields every line has."""
    assert not data or data.endswith(b"\n"), data[-200:]
    records = []
    for raw in data.split(b"\n")[:-1]:
        record = json.loads(raw.decode("utf-8"))
        assert isinstance(record, dict), raw
        assert list(record)[:4] == ["time", "level", "seq", "msg"], raw
        assert TIME.match(record["time"]), raw
        assert record["level"] in LEVELS, raw
        assert isinstance(record["seq"], int) and isinstance(record["msg"], str), raw
        assert set(record) <= {"time", "level", "seq", "msg", "channel", "tunnelId", "error"}, raw
        records.append(record)
    return records


def seqs(records):
    return [r["seq"] for r in records]


def session_args(binary, *extra):
    return start_args(binary, "-v", "-l", *extra)


@pytest.mark.parametrize("mode", ["foreground", "background"])
def test_every_line_of_a_whole_session_is_a_json_object_with_its_fields(mode, darorod, lab_factory, run_client,
                                                                       tmp_path, web, echo):
    lab = lab_factory(1, 2)
    log = tmp_path / "darorod.log"
    ready = tmp_path / "ready.json"
    # The monitoring adds the summary lines at the end.
    args = session_args(darorod, "--log-format", "json", "--logfile", str(log), "--ready-file", str(ready),
                        "--api-address", "127.0.0.1:%d" % free_port())
    env = clean_env(lab.client_env())
    if mode == "foreground":
        client = run_client(args[:2] + ["-f"] + args[2:], env)
        wait_for_forwards(lab, client)
        assert wait_until(ready.exists, 30), client.output
    else:
        started = subprocess.run(args, env=env, cwd=tmp_path, capture_output=True, timeout=60)
        assert started.returncode == 0, started.stdout
        # The user's process prints the tunnel ID, its result, after its own (JSON) lines if any.
        *user_lines, result = started.stdout.split(b"\n")[:-1]
        assert result == SSHD_TUNNEL_ID.encode()
        json_lines(b"".join(line + b"\n" for line in user_lines))
        assert wait_until(ready.exists, 30), log.read_text()
    status, _, body = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
    assert " 200 " in status
    assert connect_roundtrip(lab.nodes[1].remote_port, echo.address, os.urandom(100000))
    pid = json.loads(ready.read_text())["pid"]
    os.kill(pid, signal.SIGTERM)
    if mode == "foreground":
        assert client.wait(30) == -signal.SIGTERM
    assert wait_until(lambda: not pids_running(darorod), 30)

    data = log.read_bytes()
    records = json_lines(data)
    if mode == "foreground":
        # The console got the same lines.
        assert client.output.encode() == data
        assert seqs(records) == list(range(1, len(records) + 1))
    else:
        # The user's process and its copy each number from 1; the copy's lines follow.
        copy_start = [i for i, r in enumerate(records) if r["seq"] == 1][-1]
        assert seqs(records[copy_start:]) == list(range(1, len(records) - copy_start + 1))
    messages = [r["msg"] for r in records]
    assert any(m.startswith("[001] INFO: Got request /page.html") for m in messages), messages
    assert any(m.startswith("Session summary: channels 2,") for m in messages), messages

    started_lines = [r for r in records if r["msg"].startswith("Session started. Tunnel ID: ")]
    assert [r.get("tunnelId") for r in started_lines] == [SSHD_TUNNEL_ID]
    # Each channel's lines name it; the address of its node line carries it too.
    established = [r for r in records if r["msg"].startswith("SSH Session established on ")]
    assert len(established) == 2
    for record in established:
        name = record["msg"].rsplit(" ", 1)[1]
        assert record["channel"] == name
        for prefix in ("Starting up channel on %s " % name, "Tunnel started on %s," % name,
                       "Ssh session started successfully on tunnel %s" % name):
            assert [r.get("channel") for r in records if r["msg"].startswith(prefix)] == [name], prefix
    registering = [r for r in records if r["msg"].startswith("Registering ")]
    assert sorted(r["channel"] for r in registering) == sorted(r["channel"] for r in established)
    assert TOKEN.encode() not in data
    assert not RAW_CONTROL.search(data)


def test_service_text_with_control_bytes_is_escaped_and_given_as_the_error(darorod, lab_factory, tmp_path):
    lab = lab_factory(1, 1)
    forged = 'suspended\r\n{"seq":1}\x1b[2J\x00\x7f\u0085\u2028"\\ caf\u00e9'
    lab.service.scenario.update({"start": {"status": 403, "json": {"userMessage": forged}}})
    log = tmp_path / "darorod.log"
    result = subprocess.run(start_args(darorod, "--log-format", "json", "--logfile", str(log)),
                            env=clean_env(lab.client_env()), cwd=tmp_path, capture_output=True, timeout=60)
    assert result.returncode == 255, result.stdout
    assert result.stdout == log.read_bytes()
    records = json_lines(result.stdout)
    by_message = {r["msg"]: r for r in records}
    for message in ("Can't start Quentra Connection session: " + forged,
                    "Can't start Quentra Darorod session:  " + forged):
        assert by_message[message]["level"] == "ERROR", records
        assert by_message[message]["error"] == forged
    assert not RAW_CONTROL.search(result.stdout)
    assert "\u2028".encode() not in result.stdout


def test_a_host_value_with_control_bytes_is_escaped(darorod, lab_factory, run_client, web):
    """The PAC proxy logs the Host value a lab device sent, as it came."""
    lab = lab_factory(1, 1)
    (web.root / "proxy.pac").write_text('function FindProxyForURL(url, host) { return "DIRECT"; }\n')
    env = clean_env(lab.client_env())
    env["HTTP_PROXY_PAC_URL"] = web.url + "/proxy.pac"
    client = run_client(start_args(darorod, "-f", "-v", "--log-format", "json"), env)
    wait_for_forwards(lab, client)
    host = b"evil\x1b]0;owned\x07\x7f\xc2\x9b31m\x9b.invalid"
    with socket.create_connection(("127.0.0.1", lab.nodes[0].remote_port), timeout=30) as s:
        s.sendall(b"GET http://evil.invalid/ HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        s.settimeout(30)
        s.recv(65536)
    wanted = "[DIRECT] Using direct connection for URL: " + host.decode("utf-8", "replace")
    assert wait_until(lambda: "Using direct connection for URL: evil" in client.output, 15), client.output
    client.stop()
    with open(client.out_path, "rb") as f:
        data = f.read()
    records = json_lines(data)
    # The byte that is not UTF-8 became U+FFFD; every other character decodes as sent.
    assert wanted in [r["msg"] for r in records], [r["msg"] for r in records]
    assert not RAW_CONTROL.search(data)


class Traffic:
    """Plain requests into the lab's forwarded port, one after another, until stopped: each writes
    proxy log lines."""

    def __init__(self, remote_port, url):
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(remote_port, url), daemon=True)
        self._thread.start()

    def _run(self, remote_port, url):
        while not self._stop.is_set():
            status, _, _ = device.http_get(remote_port, url)
            assert " 200 " in status
            self.count += 1

    def wait_for(self, more, timeout=60):
        target = self.count + more
        assert wait_until(lambda: self.count >= target, timeout)

    def stop(self):
        self._stop.set()
        self._thread.join(30)


def text_seq(line):
    m = TEXT_LINE.match(line)
    assert m, line
    return int(m.group(1), 16)


@pytest.mark.parametrize("mode,log_format", [("foreground", "json"), ("background", "text")])
def test_sighup_after_a_rename_splits_the_log_in_two_losing_and_repeating_no_line(mode, log_format, darorod,
                                                                                  lab_factory, run_client,
                                                                                  tmp_path, web):
    lab = lab_factory(1, 1)
    log = tmp_path / "darorod.log"
    ready = tmp_path / "ready.json"
    # Text is the default: rotation needs no new flag.
    format_args = ["--log-format", log_format] if log_format != "text" else []
    args = session_args(darorod, *format_args, "--logfile", str(log), "--ready-file", str(ready))
    env = clean_env(lab.client_env())
    client = None
    if mode == "foreground":
        client = run_client(args[:2] + ["-f"] + args[2:], env)
    else:
        started = subprocess.run(args, env=env, cwd=tmp_path, capture_output=True, timeout=60)
        assert started.returncode == 0, started.stdout
    assert wait_until(ready.exists, 60), log.read_text()
    pid = json.loads(ready.read_text())["pid"]

    traffic = Traffic(lab.nodes[0].remote_port, web.url + "/page.html")
    try:
        traffic.wait_for(20)
        log.rename(tmp_path / "darorod.log.1")
        traffic.wait_for(5)  # lines go on into the renamed file meanwhile
        os.kill(pid, signal.SIGHUP)
        assert wait_until(log.exists, 15), "no new log file after SIGHUP"
        traffic.wait_for(20)
        assert os.path.exists("/proc/%d" % pid)
    finally:
        traffic.stop()
    os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not pids_running(darorod), 30)

    old = (tmp_path / "darorod.log.1").read_bytes()
    new = log.read_bytes()
    assert old.endswith(b"\n") and new.endswith(b"\n")
    if log_format == "json":
        old_seqs, new_seqs = seqs(json_lines(old)), seqs(json_lines(new))
    else:
        old_lines, new_lines = old.decode().splitlines(), new.decode().splitlines()
        # The background file starts with the user's process's lines, numbered on their own.
        copy_start = [i for i, line in enumerate(old_lines) if text_seq(line) == 1][-1]
        old_seqs = [text_seq(line) for line in old_lines[copy_start:]]
        new_seqs = [text_seq(line) for line in new_lines]
    assert len(new_seqs) > 20, new
    # Every record of the session once, in order: the new file goes on right after the old one.
    assert old_seqs + new_seqs == list(range(1, len(old_seqs) + len(new_seqs) + 1))
    assert any(b"Got request /page.html" in line for line in new.split(b"\n"))
    if client:
        # The console, which saw every line, agrees.
        assert client.output.encode() == old + new


def test_sighup_without_a_log_file_leaves_the_session_running(darorod, lab_factory, run_client, web):
    lab = lab_factory(1, 1)
    client = run_client(start_args(darorod, "-f", "-v", "-l"), clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    client.proc.send_signal(signal.SIGHUP)
    time.sleep(1)
    status, _, _ = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
    assert " 200 " in status
    assert client.proc.poll() is None
    assert wait_until(lambda: "Got request /page.html" in client.output, 10), client.output


def test_a_foreground_session_still_ends_when_its_terminal_hangs_up(darorod, lab_factory, tmp_path):
    """The kernel's hang-up of a closed terminal is not a rotation: the session ends with it."""
    lab = lab_factory(1, 1)
    log = tmp_path / "darorod.log"
    argv = start_args(darorod, "-f", "-v", "--logfile", str(log))
    env = clean_env(lab.client_env())
    pid, master = pty.fork()
    if pid == 0:  # the child: a new session whose controlling terminal is the pty
        try:
            os.chdir(tmp_path)
            # As from a login shell: a runner under nohup would hand down an ignored SIGHUP.
            signal.signal(signal.SIGHUP, signal.SIG_DFL)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)

    # The terminal's output is read until it is closed, so the session never waits on a full pty.
    stop_reading = threading.Event()

    def drain(fd):
        while not stop_reading.is_set():
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    os.read(fd, 65536)
                except OSError:
                    return

    reader = threading.Thread(target=drain, args=(master,), daemon=True)
    reader.start()
    try:
        assert wait_until(lambda: lab.nodes[0].remote_listening(), 60), log.read_text()
        stop_reading.set()
        reader.join()
        os.close(master)  # the terminal goes away: the kernel sends SIGHUP
        master = None
        status = []

        def reaped():
            done, code = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                status.append(code)
            return bool(status)

        assert wait_until(reaped, 30), log.read_text()
        assert os.WIFSIGNALED(status[0]) and os.WTERMSIG(status[0]) == signal.SIGHUP, status
        pid = None
    finally:
        stop_reading.set()
        reader.join()
        if master is not None:
            os.close(master)
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def test_json_lines_keep_secrets_out_of_every_field(darorod, lab_factory, squid, run_client, tmp_path, web):
    """The secret hygiene session of a foreground start, with JSON lines: through the proxy that
    takes the password, traffic, then failing dials whose error texts become fields."""
    from test_secret_hygiene import Session, process_leaks, process_tree
    session = Session(lab_factory(1, 1), squid, tmp_path)
    args, env = session.start_command(darorod, foreground=True, token_as_flag=False, password_as_flag=True)
    client = run_client(args + ["--log-format", "json"], env, cwd=str(session.work))
    wait_for_forwards(session.lab, client)
    session.carry_traffic(web)
    session.lab.nodes[0].stop()
    dial_error = "Dial error in " + session.lab.nodes[0].target_address
    assert wait_until(lambda: dial_error in client.output, 30), client.output
    leaks = process_leaks(session.secrets, process_tree(client.proc.pid))
    client.stop()
    leaks += session.file_leaks()
    for data in (session.log.read_bytes(), (session.work / "darorod.out").read_bytes()):
        records = json_lines(data)
        assert any(r["msg"].startswith(dial_error) and r.get("error") for r in records), records
        # Decoded, as a reader of the fields sees them.
        for record in records:
            for key, value in record.items():
                leaks += ["%s %s: %s" % (record["seq"], key, s) for s in session.secrets.found_in(str(value).encode())]
    session.assert_secrets_were_used()
    assert not leaks, sorted(set(leaks))
