"""What the client writes: a log file shared by the user's process and its background copy, a
console that goes away under a running session, and remote text that must not shape the output."""
import re
import signal
import subprocess

from conftest import clean_env, wait_until
import device
from test_session import start_args

# "15:04:05.000 NOTICE 001 > message", as the log file writes every record.
FILE_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} [A-Z]+ [0-9a-f]{3,} > ")


def test_failed_background_start_leaves_both_processes_lines_in_the_log_file(darorod, lab_factory, tmp_path):
    lab = lab_factory(1, 1)
    lab.nodes[0].stop()
    log = tmp_path / "darorod.log"
    result = subprocess.run(start_args(darorod, "-v", "--logfile", str(log)), env=clean_env(lab.client_env()),
                            cwd=tmp_path, capture_output=True, timeout=120)
    assert result.returncode == 255, result.stdout
    data = log.read_bytes()
    assert b"\0" not in data, data
    text = data.decode()
    # The copy's last line, then the user's process's verdict, written after the copy had ended.
    assert "No tunnls are active, exiting..." in text
    assert text.index("No tunnls are active, exiting...") < text.index("Quentra connect failed to start")
    for line in text.splitlines():
        assert FILE_LINE.match(line), text


def test_foreground_session_outlives_a_console_reader_that_went_away(darorod, lab_factory, tmp_path, web):
    lab = lab_factory(1, 1)
    # As `darorod start -f -v | head -c 1`: the reader takes one byte and leaves.
    log = tmp_path / "darorod.log"
    proc = subprocess.Popen(start_args(darorod, "-f", "-v", "--logfile", str(log)), env=clean_env(lab.client_env()),
                            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert proc.stdout.read(1)
        proc.stdout.close()
        node = lab.nodes[0]
        assert wait_until(lambda: node.remote_listening() or proc.poll() is not None, 60)
        assert proc.poll() is None, "the client ended with %s:\n%s" % (proc.returncode, log.read_text())
        # Every forwarded connection writes verbose lines into the closed pipe.
        for _ in range(3):
            status, _, _ = device.http_get(node.remote_port, web.url + "/page.html")
            assert " 200 " in status
        assert proc.poll() is None
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)


def test_service_text_with_control_characters_is_logged_escaped(darorod, lab_factory, tmp_path):
    lab = lab_factory(1, 1)
    forged = "suspended\r\n12:00:00.000 NOTICE 001 > Session started\x1b[2J\x00\u0085"
    lab.service.scenario.update({"start": {"status": 403, "json": {"userMessage": forged}}})
    result = subprocess.run(start_args(darorod), env=clean_env(lab.client_env()), cwd=tmp_path,
                            capture_output=True, timeout=60)
    assert result.returncode == 255, result.stdout
    out = result.stdout.decode()
    assert ("Can't start Quentra Darorod session:  suspended\\r\\n12:00:00.000 NOTICE 001 > Session started"
            "\\x1b[2J\\x00\\u0085\n") in out, out
    assert not set("\r\x00\u0085") & set(out)
    assert "\x1b[2J" not in out  # escape sequences left are the line heads' colours
