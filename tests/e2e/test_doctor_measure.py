"""`doctor --measure` against the lab's nodes (stunnel4 in front of sshd): per node a line per stage
with a plausible value, the slowest-stage line, a node that fails its TLS or SSH handshake giving
its error line while the others are measured, and the doctor's output without the flag as it was."""
import os
import re
import subprocess

from conftest import clean_env

TOKEN = "e2e-secret-token-7f3a9c"

MS = r"(\d+\.\d{3}) ms"
STAGE_LINES = {
    "tcp": r"Node {node}: TCP connect " + MS + "$",
    "tls": r"Node {node}: TLS handshake " + MS + "$",
    "ssh": r"Node {node}: SSH handshake " + MS + "$",
    "rtt": r"Node {node}: keep-alive round trip " + MS + r" \(min " + MS + ", max " + MS + r", 10 samples\)$",
    "upload": r"Node {node}: upload (\d+\.\d) MiB/s \(8 MiB in " + MS + r"\)$",
    "slowest": r"Node {node}: slowest stage: (TCP connect|TLS handshake|SSH handshake) \((\d+) % of " + MS
               + r" setup, (\d+\.\d) round trips\); (upload is bound by the path|a channel's upload is "
               r"window/round-trip-bound at \d+\.\d MiB/s \(2 MiB window\))$",
}


def doctor(binary, lab, cwd, *extra):
    r = subprocess.run([binary, "doctor", "-c", "localhost", "-s", TOKEN, *extra], env=clean_env(lab.client_env()),
                       cwd=cwd, capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode()


def messages(out):
    """The log lines without their time stamp, level, sequence number and colour."""
    return [re.sub(r"^(\x1b\[\d+m)?\d\d:\d\d:\d\d\.\d{3} \w+ [0-9a-f]+ >(\x1b\[0m)? ", "", line)
            for line in out.splitlines()]


def node_lines(out, address):
    return [m for m in messages(out) if m.startswith("Node %s: " % address)]


def stage_values(out, address):
    found = {}
    for line in node_lines(out, address):
        for stage, pattern in STAGE_LINES.items():
            m = re.match(pattern.replace("{node}", re.escape(address)), line)
            if m:
                assert stage not in found, line
                found[stage] = m.groups()
    return found


def assert_measured(out, address):
    values = stage_values(out, address)
    assert set(values) == set(STAGE_LINES), (address, node_lines(out, address))
    tcp, tls, ssh = (float(values[s][0]) for s in ("tcp", "tls", "ssh"))
    assert tcp > 0 and tls > 0 and ssh > 0
    median, low, high = (float(v) for v in values["rtt"])
    assert 0 < low <= median <= high
    rate, took = float(values["upload"][0]), float(values["upload"][1])
    assert rate > 0 and took > 0
    # The rate is the burst over its time, as printed.
    assert abs(rate - 8 / (took / 1000)) <= max(0.1, rate * 0.01)
    stage, share, setup, _, _ = values["slowest"]
    assert abs(float(setup) - (tcp + tls + ssh)) < 0.01
    slowest = {"TCP connect": tcp, "TLS handshake": tls, "SSH handshake": ssh}
    assert slowest[stage] == max(slowest.values())
    assert 33 <= int(share) <= 100
    # Stage lines in their order, all after the doctor's own.
    lines = node_lines(out, address)
    assert [next(s for s, p in STAGE_LINES.items() if re.match(p.replace("{node}", re.escape(address)), l)) for l in lines] == \
        list(STAGE_LINES)


def test_each_node_gets_every_line_and_without_the_flag_nothing_changes(darorod, lab_factory, tmp_path):
    lab = lab_factory(2, 1)
    status, plain = doctor(darorod, lab, tmp_path)
    assert status == 0, plain
    status, measured = doctor(darorod, lab, tmp_path, "--measure")
    assert status == 0, measured
    # Today's lines first, as they are; the measurement only adds lines after them.
    assert "Node " not in plain
    before = [m for m in messages(measured) if not m.startswith("Node ")]
    assert before == messages(plain)
    last_own = max(i for i, m in enumerate(messages(measured)) if not m.startswith("Node "))
    assert all(m.startswith("Node ") for m in messages(measured)[last_own + 1:])
    for node in lab.nodes:
        assert_measured(measured, node.target_address)


def test_a_failing_node_gives_its_error_and_the_others_are_measured(darorod, lab_factory, tmp_path):
    lab = lab_factory(3, 1)
    tls_bad, ssh_bad, good = lab.nodes
    # A node whose certificate does not verify, and one whose SSH server knows no key of ours.
    tls_bad.stop()
    tls_bad.tls_fault = "foreign-ca"
    tls_bad.start()
    with open(os.path.join(ssh_bad.dir, "authorized_keys"), "w"):
        pass
    status, out = doctor(darorod, lab, tmp_path, "--measure")
    assert status == 0, out
    assert node_lines(out, tls_bad.target_address) == [
        "Node %s: TLS handshake failed: tls: failed to verify certificate: unable to get local issuer certificate"
        % tls_bad.target_address]
    ssh_lines = node_lines(out, ssh_bad.target_address)
    assert [l for l in ssh_lines if not re.search(r": (TCP connect|TLS handshake) ", l)] == [
        "Node %s: SSH handshake failed: ssh: unable to authenticate as %s: no offered method was accepted"
        % (ssh_bad.target_address, lab_tunnel_user())], ssh_lines
    assert len(ssh_lines) == 3
    assert_measured(out, good.target_address)


def test_a_node_that_refuses_the_connection_gives_the_tcp_error(darorod, lab_factory, tmp_path):
    lab = lab_factory(2, 1)
    gone, good = lab.nodes
    gone.stop()
    status, out = doctor(darorod, lab, tmp_path, "--measure")
    assert status == 0, out
    lines = node_lines(out, gone.target_address)
    assert len(lines) == 1 and lines[0].startswith("Node %s: TCP connect failed: dial tcp %s: connect: "
                                                   % (gone.target_address, gone.target_address)), lines
    assert_measured(out, good.target_address)


def lab_tunnel_user():
    from emulator import SSHD_TUNNEL_ID
    return SSHD_TUNNEL_ID.replace("-", "")
