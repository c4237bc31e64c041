"""--api-token-file: /info and /metrics of the monitoring API answer only a request that carries
the file's token, /healthz and /readyz stay open for probes, `darorod status` sends the token from
the same flag or its variable, and the token shows up nowhere: not in an answer, a log line or a
command line."""
import http.client
import json
import os
import subprocess

import pytest

from conftest import clean_env, free_port, wait_until
from test_monitoring import curl, status_command
from test_session import pids_running, start_args, wait_for_forwards

API_TOKEN = "api-token-5d1e0c7b9a"


def token_file(directory, name="api.token", token=API_TOKEN, mode=0o600):
    path = directory / name
    path.write_text(token + "\n")
    os.chmod(path, mode)
    return path


def ask(address, path, token=None):
    """(status, WWW-Authenticate header, body) of a GET."""
    host, port = address.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request("GET", path, headers={"Authorization": "Bearer " + token} if token else {})
        r = conn.getresponse()
        return r.status, r.getheader("WWW-Authenticate"), r.read().decode()
    finally:
        conn.close()


def assert_guarded(address):
    for path in ("/info", "/metrics"):
        for token in (None, "wrong", API_TOKEN[:-1], API_TOKEN + "x"):
            assert ask(address, path, token) == (401, "Bearer", "unauthorized\n"), (path, token)
        status, _, body = ask(address, path, API_TOKEN)
        assert status == 200, (path, body)
        assert API_TOKEN not in body
    for path in ("/healthz", "/readyz"):
        status, challenge, body = ask(address, path)
        assert (status, challenge, body) == (200, None, "ok\n"), path


def test_token_guards_info_and_metrics_and_status_sends_it(darorod, lab_factory, run_client, tmp_path):
    lab = lab_factory(1, 1)
    address = "127.0.0.1:%d" % free_port()
    path = token_file(tmp_path)
    client = run_client(start_args(darorod, "-f", "-v", "--api-address", address, "--api-token-file", str(path)),
                        clean_env(lab.client_env()))
    wait_for_forwards(lab, client)
    assert wait_until(lambda: ask(address, "/readyz")[0] == 200, 30), client.output
    assert_guarded(address)
    # Without a destination policy the metrics are as they always were.
    assert 'result="denied"' not in ask(address, "/metrics", API_TOKEN)[2]

    # `status`: without the token it is told why it is refused; with it, from the flag or the
    # variable, it reads the session as always.
    bare = status_command(darorod, "--api-address", address)
    assert bare.returncode == 2 and "wants a token: give --api-token-file" in bare.stderr, bare
    wrong = token_file(tmp_path, "wrong.token", "not-the-token")
    refused = status_command(darorod, "--api-address", address, "--api-token-file", str(wrong))
    assert refused.returncode == 2 and "refused the token" in refused.stderr, refused
    by_flag = status_command(darorod, "--api-address", address, "--api-token-file", str(path))
    assert by_flag.returncode == 0, by_flag
    assert "ro-ot" in by_flag.stdout and "ready" in by_flag.stdout
    by_variable = status_command(darorod, "--json", env={"DAROROD_API_ADDRESS": address,
                                                         "DAROROD_API_TOKEN_FILE": str(path)})
    assert by_variable.returncode == 0, by_variable
    assert json.loads(by_variable.stdout)["tunnelId"] == "ro-ot"
    for r in (bare, refused, by_flag, by_variable):
        assert API_TOKEN not in r.stdout + r.stderr

    # The file is read once, at start: a changed file changes nothing for the running session.
    path.write_text("another-token\n")
    assert ask(address, "/info", API_TOKEN)[0] == 200
    assert ask(address, "/info", "another-token")[0] == 401

    with open("/proc/%d/cmdline" % client.proc.pid, "rb") as f:
        assert API_TOKEN.encode() not in f.read()
    assert API_TOKEN not in client.output


def test_background_copy_reads_the_token_itself(darorod, lab_factory, tmp_path):
    lab = lab_factory(1, 1)
    ready_file = tmp_path / "ready.json"
    log_file = tmp_path / "darorod.log"
    path = token_file(tmp_path)
    env = clean_env(dict(lab.client_env(), DAROROD_API_TOKEN_FILE=str(path)))
    result = subprocess.run(start_args(darorod, "-v", "--api-address", "127.0.0.1:0", "--ready-file", str(ready_file),
                                       "--logfile", str(log_file)),
                            env=env, cwd=tmp_path, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    try:
        address = json.loads(ready_file.read_text())["apiAddress"]
        assert_guarded(address)
        [copy] = pids_running(darorod)
        with open("/proc/%d/cmdline" % copy, "rb") as f:
            assert API_TOKEN.encode() not in f.read()
    finally:
        stop = subprocess.run([darorod, "stop"], env=clean_env(), cwd=tmp_path, capture_output=True, timeout=60)
    assert stop.returncode == 0
    assert wait_until(lambda: not pids_running(darorod), 10)
    assert API_TOKEN not in log_file.read_text()


@pytest.mark.parametrize("content,mode,message", [
    (API_TOKEN, 0o644, "may be used by others (permissions 0644): make it private to its owner"),
    (API_TOKEN, 0o660, "(permissions 0660)"),
    ("", 0o600, "is empty"),
    (None, None, "cannot read the API token file"),
])
@pytest.mark.parametrize("command", ["start", "status"])
def test_unusable_token_files_are_usage_errors(darorod, tmp_path, content, mode, message, command):
    path = tmp_path / "api.token"
    if content is not None:
        path.write_text(content + "\n" if content else "")
        os.chmod(path, mode)
    if command == "start":
        argv = start_args(darorod, "-f", "--api-address", "127.0.0.1:0", "--api-token-file", str(path))
    else:
        argv = [darorod, "status", "--api-address", "127.0.0.1:1", "--api-token-file", str(path)]
    r = subprocess.run(argv, env=clean_env(), cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r
    assert str(path) in r.stderr and message in r.stderr, r.stderr
    assert API_TOKEN not in r.stdout + r.stderr
