"""Secrets stay out of everything another user or a support request gets to see: a full session with
verbose and proxy logging, a log file and an outgoing proxy with a password, then every console
line, the log file, every file the client leaves in its directory and the command line and
environment of every process of the client are searched for the token, the proxy password and the
key material the service handed out, in the forms they travel in."""
import base64
import json
import os
import subprocess
import time
import uuid

import pytest

from conftest import clean_env, wait_until
import device
from service import make_session
from test_session import pids_running, proc_cmdline, proc_environ, wait_for_forwards

WINDOW = 24  # base64 characters (18 bytes) of key material: never there by chance


def b64(data):
    return base64.b64encode(data).decode()


def b64_embeddings(data):
    """The base64 text `data` becomes inside any longer base64 text, for each of the three byte
    offsets it may start at (the groups mixed with neighbouring bytes left off)."""
    out = []
    for offset in range(3):
        text = b64(b"\0" * offset + data + b"\0\0")
        start = 4 if offset else 0
        stop = (offset + len(data)) // 3 * 4
        out.append(text[start:stop])
    return [t for t in out if len(t) >= 8]


def pem_body_lines(pem):
    return [line for line in pem.decode().splitlines() if line and not line.startswith("-----")]


def der_of(pem):
    return base64.b64decode("".join(pem_body_lines(pem)))


def windows(text, step=WINDOW // 2):
    return {text[i:i + WINDOW] for i in range(0, max(len(text) - WINDOW, 0) + 1, step)}


def key_chunks(private_pem, public_texts):
    """Recognisable pieces of a private key: its PEM lines, its DER in hex, its PEM once more in
    base64 (as the service sends it) and that once more (as inside the handoff to the copy). Pieces
    that public material holds as well are left out."""
    chunks = set()
    for line in pem_body_lines(private_pem):
        chunks |= windows(line)
    chunks |= windows(der_of(private_pem).hex())
    for embedded in b64_embeddings(private_pem):
        chunks |= windows(embedded)
        for twice in b64_embeddings(embedded.encode()):
            chunks |= windows(twice)
    return {c for c in chunks if len(c) == WINDOW and not any(c in p for p in public_texts)}


class Secrets:
    def __init__(self, lab, token, proxy_user, proxy_password):
        self.token, self.password = token, proxy_password
        keys = lab.keys[0]
        public = [keys.client_cert.decode(), b64(keys.client_cert), der_of(keys.client_cert).hex(),
                  keys.ssh_public.decode(), keys.node_ca.cert_pem.decode(), keys.client_ca.cert_pem.decode()]
        self.forms = {"token": {token, *b64_embeddings(token.encode())},
                      "proxy password": {proxy_password, *b64_embeddings(proxy_password.encode()),
                                         b64(("%s:%s" % (proxy_user, proxy_password)).encode())},
                      "client key": key_chunks(keys.client_key, public),
                      "SSH key": key_chunks(keys.ssh_key, public)}
        assert all(self.forms.values())
        self._check_the_search(lab)

    def _check_the_search(self, lab):
        """The search finds each secret in the forms it travels in: the start answer as the service
        sends it, and everything once more inside base64 (as in the handoff to the copy)."""
        answer = json.dumps(make_session(lab.session_spec()))
        assert self.found_in(answer) == ["SSH key", "client key"]
        bundle = json.dumps({"token": self.token, "password": self.password, "session": answer})
        for pad in ("", "x", "xy"):
            assert self.found_in(b64((pad + bundle).encode())) == sorted(self.forms)

    def found_in(self, data):
        text = data.decode("latin-1") if isinstance(data, bytes) else data
        return sorted({name for name, forms in self.forms.items() for f in forms if f in text})


def process_tree(root):
    """`root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def without_handoff(environ):
    return b"\0".join(e for e in environ.split(b"\0") if not e.startswith(b"BACKGROUNDINFO="))


def process_leaks(secrets, pids, skip_handoff=False):
    """Secrets in the command line, environment and thread names of these processes."""
    leaks = []
    for pid in pids:
        try:
            cmdline, environ = proc_cmdline(pid), proc_environ(pid)
            names = b""
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/comm" % (pid, task), "rb") as f:
                    names += f.read()
        except OSError:
            continue  # ended meanwhile
        if skip_handoff:
            environ = without_handoff(environ)
        for where, data in (("command line", cmdline), ("environment", environ), ("thread names", names)):
            leaks += ["%s of %d: %s" % (where, pid, s) for s in secrets.found_in(data)]
    return leaks


class Session:
    """One lab with a node, squid demanding the proxy password, the secrets to look for, a working
    directory for the client and a log file in a directory of its own."""

    def __init__(self, lab, squid, tmp_path):
        self.lab, self.squid = lab, squid
        self.token = "hygiene-token-%s" % uuid.uuid4().hex
        self.password = squid.password
        self.secrets = Secrets(lab, self.token, "lab", self.password)
        self.work = tmp_path / "work"
        self.work.mkdir()
        self.log = tmp_path / "logs" / "darorod.log"
        self.log.parent.mkdir()

    def start_command(self, binary, *, foreground, token_as_flag, password_as_flag):
        """The start command line and environment; each secret comes as a flag or a variable. The
        token flag comes last in a group of one-letter switches ("-vls TOKEN")."""
        args = [binary, "start", "-c", "localhost", "--no-skiptests", "-d", "--logfile", str(self.log),
                "--outgoingproxyip", "127.0.0.1", "--outgoingproxyport", str(self.squid.port),
                "--outgoingproxyuser", "lab"]
        env = clean_env(self.lab.client_env())
        switches = "-vl" + ("f" if foreground else "")  # verbose, proxy logging
        if token_as_flag:
            args += [switches + "s", self.token]
        else:
            args.append(switches)
            env["DAROROD_SECURITY_TOKEN"] = self.token
        if password_as_flag:
            args += ["--outgoingproxypass", self.password]
        else:
            env["DAROROD_OUTGOING_PROXY_PASSWORD"] = self.password
        return args, env

    def carry_traffic(self, web):
        node = self.lab.nodes[0]
        status, _, _ = device.http_get(node.remote_port, web.url + "/page.html")
        assert status.startswith("HTTP/1.1 200")
        s, status = device.connect(node.remote_port, "127.0.0.1:%d" % web.server_address[1])
        s.close()
        assert status == "HTTP/1.0 200 OK"

    def file_leaks(self):
        """Secrets in the log file and in whatever the client left in its working directory (the
        console output of a foreground run included)."""
        leaks, scanned = [], []
        for directory in (self.work, self.log.parent):
            for name in sorted(os.listdir(directory)):
                path = os.path.join(directory, name)
                with open(path, "rb") as f:
                    leaks += ["%s: %s" % (path, s) for s in self.secrets.found_in(f.read())]
                scanned.append(path)
        assert str(self.log) in scanned
        # The service's record of requests carries the token by right; it is not among these.
        assert not [p for p in scanned if os.path.commonpath([p, self.lab.dir]) == self.lab.dir]
        return leaks

    def assert_secrets_were_used(self):
        # Finding nothing proves nothing unless the secrets were in play: the service saw the
        # token, squid authenticated user "lab" with the password for both the service and the node,
        # and traffic crossed the node, which accepted the key material.
        assert any(v == self.token for r in self.lab.service.requests() for k, v in r["headers"]
                   if k.lower() == "quentra-authorization")
        access = self.squid.dir / "access.log"
        for target in (self.lab.nodes[0].target_address, "localhost:%d" % self.lab.service.port):
            assert wait_until(lambda: "CONNECT %s lab " % target in access.read_text(), 15), target


@pytest.fixture
def session(lab_factory, squid, tmp_path):
    return Session(lab_factory(1, 1), squid, tmp_path)


def test_background_session_keeps_secrets_out_of_logs_files_and_processes(darorod, session, web, tmp_path):
    args, env = session.start_command(darorod, foreground=False, token_as_flag=True, password_as_flag=False)
    console = open(tmp_path / "start.out", "wb")
    start = subprocess.Popen(args, env=env, cwd=session.work, stdin=subprocess.DEVNULL, stdout=console,
                             stderr=subprocess.STDOUT)
    leaks, samples = [], 0
    try:
        # While the user's process waits for the copy's verdict, both are looked at over and over:
        # from the moment the copy exists the user's process has long parsed (and hidden) its flags.
        while start.poll() is None:
            copies = [p for p in pids_running(darorod) if p != start.pid]
            if copies:
                leaks += process_leaks(session.secrets, [start.pid], skip_handoff=False)
                for copy in copies:
                    # The copy's handoff variable carries everything until the copy has read it.
                    leaks += process_leaks(session.secrets, process_tree(copy), skip_handoff=True)
                samples += 1
            time.sleep(0.05)
    finally:
        console.close()
    output = (tmp_path / "start.out").read_bytes()
    assert start.returncode == 0, output
    assert samples
    assert output.endswith(b"ro-ot\n")
    leaks += ["start output: %s" % s for s in session.secrets.found_in(output)]

    copies = pids_running(darorod)
    assert len(copies) == 1
    try:
        session.carry_traffic(web)
        tree = process_tree(copies[0])
        leaks += process_leaks(session.secrets, tree)
        environ = proc_environ(copies[0])
        assert b"BACKGROUNDINFO=" not in environ or b"BACKGROUNDINFO=\0" in environ
    finally:
        stop = subprocess.run([darorod, "stop", "-v"], env=clean_env(), cwd=session.work, capture_output=True,
                              timeout=60)
    assert stop.returncode == 0
    leaks += ["stop output: %s" % s for s in session.secrets.found_in(stop.stdout + stop.stderr)]
    assert wait_until(lambda: not pids_running(darorod), 10)
    leaks += session.file_leaks()
    assert b"Starting standard proxy server..." in session.log.read_bytes()  # the copy's log
    session.assert_secrets_were_used()
    assert not leaks, sorted(set(leaks))


def test_foreground_session_keeps_secrets_out_of_logs_files_and_processes(darorod, session, run_client, web):
    args, env = session.start_command(darorod, foreground=True, token_as_flag=False, password_as_flag=True)
    client = run_client(args, env, cwd=str(session.work))
    wait_for_forwards(session.lab, client)
    assert wait_until(lambda: "Done launching tunnels! Total up: 1 / 1" in client.output, 30), client.output
    session.carry_traffic(web)
    leaks = process_leaks(session.secrets, process_tree(client.proc.pid))
    # Error texts too: with the node gone, the reconnecting tunnel's dials fail at the proxy.
    session.lab.nodes[0].stop()
    assert wait_until(lambda: "Dial error in " + session.lab.nodes[0].target_address in client.output, 30), \
        "no failed dial after the node went away:\n" + client.output
    leaks += process_leaks(session.secrets, process_tree(client.proc.pid))
    client.stop()
    leaks += session.file_leaks()  # the console output is darorod.out in the working directory
    session.assert_secrets_were_used()
    assert not leaks, sorted(set(leaks))


def test_a_refused_proxy_password_leaves_no_trace_either(darorod, session):
    session.password = "refused-password-%s" % uuid.uuid4().hex
    session.secrets = Secrets(session.lab, session.token, "lab", session.password)
    args, env = session.start_command(darorod, foreground=True, token_as_flag=True, password_as_flag=True)
    result = subprocess.run(args, env=env, cwd=session.work, capture_output=True, timeout=60)
    assert result.returncode == 255, result.stdout
    assert wait_until(lambda: "TCP_DENIED/407" in (session.squid.dir / "access.log").read_text(), 15)
    leaks = ["output: %s" % s for s in session.secrets.found_in(result.stdout + result.stderr)]
    leaks += session.file_leaks()
    assert not leaks, sorted(set(leaks))
