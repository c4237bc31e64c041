"""Flags from a config file (--config) and from DAROROD_ variables, as the binary meets them: a
whole session set up by a private file alone, the environment winning over the file, and the
mistakes a file can hold ending the program as usage errors that name the line and the key."""
import os
import subprocess

import pytest

from conftest import clean_env, wait_until
import device
from test_session import TOKEN, header, pids_running, posts, proc_cmdline


def write_config(tmp_path, text, mode=0o600, name="darorod.yaml"):
    path = tmp_path / name
    path.write_text(text)
    os.chmod(path, mode)
    return str(path)


def test_background_session_from_a_private_config_file_alone(darorod, lab_factory, web, tmp_path):
    lab = lab_factory(1, 1)
    config = write_config(tmp_path, "# the whole session\ncloudurl: localhost\nsecuritytoken: %s\n"
                                    "verbose: true\nlogfile: %s\n" % (TOKEN, tmp_path / "darorod.log"))
    result = subprocess.run([darorod, "start", "--config", config], env=clean_env(lab.client_env()), cwd=tmp_path,
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == b"ro-ot\n"
    copies = pids_running(darorod)
    try:
        # The background copy read the same file: its verbose lines are in the file's log file.
        assert len(copies) == 1
        assert b"--config\0" + config.encode() + b"\0" in proc_cmdline(copies[0])
        status, _, _ = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
        assert status.startswith("HTTP/1.1 200")
        assert header(posts(lab, "start")[0], "Quentra-Authorization") == TOKEN
        assert "DEBUG" in (tmp_path / "darorod.log").read_text()
    finally:
        subprocess.run([darorod, "stop"], env=clean_env(), cwd=tmp_path, capture_output=True, timeout=60)
    assert wait_until(lambda: not pids_running(darorod), 10)


def test_environment_wins_over_the_file_and_the_command_line_over_both(darorod, lab_factory, run_client, tmp_path):
    lab = lab_factory(1, 1)
    # The file asks for a background start with its own cloud; the variables say foreground and
    # name the lab; the command line names the token.
    config = write_config(tmp_path, "cloudurl: elsewhere\nforeground: false\nsecuritytoken: file-token\n")
    env = clean_env(lab.client_env())
    env.update({"DAROROD_CONFIG": config, "DAROROD_FOREGROUND": "true", "DAROROD_CLOUDURL": "localhost",
                "DAROROD_SECURITY_TOKEN": "env-token"})
    client = run_client([darorod, "start", "-s", TOKEN], env)
    assert wait_until(lambda: lab.nodes[0].remote_listening() or client.proc.poll() is not None, 60)
    assert client.proc.poll() is None, client.output  # in the foreground, as the variable said
    assert "Session started. Tunnel ID: ro-ot" in client.output
    start = posts(lab, "start")
    assert header(start[0], "Quentra-TenantId") == "localhost"
    assert header(start[0], "Quentra-Authorization") == TOKEN


MISTAKES = [
    # (file text, mode, what stderr says after "darorod: error: FILE")
    ("cloudurl: localhost\nverbose: true\n\nclouduri: x\n", 0o600, ", line 4: unknown key 'clouduri'"),
    ("cloudurl: localhost\noutgoingproxyauth: digest\n", 0o600, ", line 2: bad value for 'outgoingproxyauth'"),
    ("cloudurl: localhost\nforeground: maybe\n", 0o600, ", line 2: 'foreground' is a switch: give true or false"),
    ("cloudurl: [localhost, other]\n", 0o600, ", line 1: 'cloudurl' takes one value, not a list"),
    ("cloudurl: localhost\nsecuritytoken: %s\n" % TOKEN, 0o644,
     ", line 2: 'securitytoken' is a secret, but the file's mode 0644 lets others read it"),
    ("outgoingproxypass: %s\n" % TOKEN, 0o604, ", line 1: 'outgoingproxypass' is a secret, but the file's mode 0604"),
    ("cloudurl: localhost\ntunnel-idle-timeout: soon\n", 0o600, ", line 2: bad value for 'tunnel-idle-timeout'"),
]
START_ONLY = {", line 2: bad value for 'tunnel-idle-timeout'"}  # a key doctor leaves for start


@pytest.mark.parametrize("text,mode,wanted", MISTAKES)
def test_config_file_mistakes_are_usage_errors_naming_line_and_key(darorod, tmp_path, text, mode, wanted):
    config = write_config(tmp_path, text, mode)
    env = clean_env({"DAROROD_SECURITY_TOKEN": TOKEN})
    for command in ("start",) if wanted in START_ONLY else ("start", "doctor"):
        r = subprocess.run([darorod, command, "-c", "localhost", "--config", config], env=env, cwd=tmp_path,
                           capture_output=True, timeout=30)
        assert r.returncode == 1, r
        assert r.stdout == b""
        err = r.stderr.decode()
        assert err.startswith("%s: error: %s%s" % (os.path.basename(darorod), config, wanted)), err
        assert err.endswith(", try --help\n") and err.count("\n") == 1, err
        assert TOKEN not in err
        assert not [f for f in os.listdir(tmp_path) if f.endswith((".success", ".error"))]


def test_a_config_file_that_cannot_be_read_is_a_usage_error(darorod, tmp_path):
    name = os.path.basename(darorod)
    for path, reason in ((tmp_path / "missing.yaml", "No such file or directory"), (tmp_path, "not a regular file")):
        r = subprocess.run([darorod, "start", "-c", "x", "-s", "y", "--config", str(path)], env=clean_env(),
                           cwd=tmp_path, capture_output=True, timeout=30)
        assert r.returncode == 1
        assert r.stderr.decode() == "%s: error: can't read the config file %s: %s, try --help\n" % (name, path, reason)
