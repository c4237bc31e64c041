"""Nodes whose TLS falls short of what the client demands: a certificate it must not trust (foreign
CA, other name, out of date, meant for TLS clients), a client certificate the node turns down, an
old protocol or a suite outside the client's list. Each one is refused: the client logs the failed
dial, no byte reaches the node's SSH server and the lab gets no forwarded port to send traffic
into."""
import os
import subprocess

import pytest

from conftest import clean_env, wait_until
import device
from emulator import Lab
from test_session import start_args

# fault, node's highest protocol, text the dial error must carry (the reason, so a row cannot pass
# by failing for some other cause), and an openssl s_client check that the node really offers what
# the row says (protocol or suite) to a client that accepts it.
CASES = [
    ("foreign-ca", None, "unable to get local issuer certificate", None),
    ("wrong-host", None, "hostname mismatch", None),
    ("expired", None, "certificate has expired", None),
    ("not-yet-valid", None, "certificate is not yet valid", None),
    ("client-usage", None, "unsuitable certificate purpose", None),
    # Over TLS 1.2 the node's verdict on the client certificate ends the handshake itself.
    ("foreign-client-ca", "TLSv1.2", "unknown ca", None),
    ("tls1.1", None, "alert protocol version",
     (["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"], "Protocol version: TLSv1.1")),
    ("foreign-suite", None, "alert handshake failure",
     (["-tls1_2"], "Ciphersuite: ECDHE-ECDSA-AES128-SHA256")),
]


@pytest.fixture
def faulty_lab(tmp_path):
    labs = []

    def make(fault, tls_max=None):
        lab = Lab(str(tmp_path / "lab"), 1, 1)
        lab.nodes[0].tls_fault, lab.nodes[0].tls_max = fault, tls_max
        labs.append(lab)
        return lab.start()

    yield make
    for lab in labs:
        lab.stop()


def s_client(node, keys, extra, tmp_path):
    """Handshake with the node as a client that accepts whatever the node offers."""
    files = {}
    for name, data in (("ca", keys.node_ca.cert_pem), ("cert", keys.client_cert), ("key", keys.client_key)):
        files[name] = str(tmp_path / ("s_client-" + name + ".pem"))
        with open(files[name], "wb") as f:
            f.write(data)
    result = subprocess.run(["openssl", "s_client", "-brief", "-connect", "127.0.0.1:%d" % node.tls_port,
                             "-CAfile", files["ca"], "-cert", files["cert"], "-key", files["key"], *extra],
                            input=b"", capture_output=True, timeout=15)
    return (result.stdout + result.stderr).decode("utf-8", "replace")


def dial_errors(output, target):
    return [line for line in output.splitlines() if "Dial error in " + target in line]


def sshd_log(node):
    with open(os.path.join(node.dir, "sshd.log")) as f:
        return f.read()


def assert_nothing_reached(node):
    assert not node.remote_listening()
    with pytest.raises(OSError):
        device.http_get(node.remote_port, "http://127.0.0.1:9/", timeout=5)
    # The one connection sshd sees is the lab's readiness probe.
    log = sshd_log(node)
    assert log.count("Connection from") == 1 and "Accepted" not in log, log


@pytest.mark.parametrize("fault, tls_max, reason, node_check", CASES, ids=[c[0] for c in CASES])
def test_node_refused(darorod, faulty_lab, run_client, tmp_path, fault, tls_max, reason, node_check):
    lab = faulty_lab(fault, tls_max)
    node = lab.nodes[0]
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    assert wait_until(lambda: dial_errors(client.output, node.target_address) or client.proc.poll() is not None,
                      30), client.output
    errors = dial_errors(client.output, node.target_address)
    assert errors, client.output
    assert reason in errors[0], errors[0]
    assert_nothing_reached(node)
    if node_check:  # last: a successful handshake lets the node connect to its SSH server
        args, expected = node_check
        assert expected in s_client(node, lab.keys[0], args, tmp_path)


def test_node_rejecting_the_client_certificate_over_tls13_gets_no_traffic(darorod, faulty_lab, run_client):
    # Over TLS 1.3 the client has finished its handshake before the node judges its certificate: the
    # node's alert arrives on the first read instead of failing the dial. The tunnel still carries nothing.
    lab = faulty_lab("foreign-client-ca")
    node = lab.nodes[0]
    client = run_client(start_args(darorod, "-f", "-v"), clean_env(lab.client_env()))
    assert wait_until(lambda: "unknown ca" in client.output or client.proc.poll() is not None, 30), client.output
    assert "unknown ca" in client.output
    assert_nothing_reached(node)
