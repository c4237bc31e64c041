#!/usr/bin/python3
"""Session service emulator: the REST half of the lab, served over HTTPS on loopback.

It answers the client's four requests

    POST /v3/client/session/start
    POST /v3/client/session/status
    POST /v3/client/session/ping/<tunnel id>
    POST /v3/client/session/stop/<tunnel id>

from a scenario, and records every request it receives (method, path, headers as sent, body) in
memory, in an optional JSON-lines file and behind GET /_lab/requests.

Scenario: a JSON object mapping an endpoint ("start", "status", "ping", "stop") to one answer or a
list of answers. A list is consumed in order and its last answer repeats. An answer is an object:

    status        HTTP status (default 200)
    body          body text
    json          any JSON value, sent as the body
    session       a session to generate (see make_session), sent as the body
    content_type  Content-Type (default: application/json for json/session, else text/plain)
    headers       extra response headers, e.g. {"Location": "/elsewhere"}
    set_cookie    a Set-Cookie value, or a list of them
    delay         seconds to wait before answering (a silent service: longer than the client waits)
    drop          true: close the connection without answering
    raw           text sent as it is instead of an HTTP response (garbage on the wire); then the
                  connection is closed

Defaults: start answers a session of one tunnel with one channel, status and stop answer 200 with
an empty body, ping answers "true".

Control endpoints (same server): GET /_lab/requests, POST /_lab/scenario (body: a scenario, merged
over the current one), POST /_lab/reset (forget recorded requests).

Run `/usr/bin/python3 lab/service.py --help` for the command line. Importable: ServiceEmulator.

Pointing the client at it (cloud "localhost", service address https://localhost:<port>):

    /usr/bin/python3 lab/service.py --ca-out /tmp/lab-ca.pem --port-file /tmp/lab-port &
    SSL_CERT_FILE=/tmp/lab-ca.pem DAROROD_SERVICE_SUFFIX=":$(cat /tmp/lab-port)" darorod start --cloudurl localhost ...
"""
import argparse
import base64
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tlsca import CertificateAuthority  # noqa: E402

API_PREFIX = "/v3/client/session/"
ENDPOINTS = ("start", "status", "ping", "stop")

DEFAULT_SCENARIO = {
    "start": {"status": 200, "session": {}},
    "status": {"status": 200, "body": ""},
    "ping": {"status": 200, "body": "true"},
    "stop": {"status": 200, "body": ""},
}


def _b64(text):
    return base64.b64encode(text.encode()).decode()


def make_session(spec):
    """A start response body (ClientTunnel JSON) from a compact description:

        tunnel_id         session ID (default "7b5c0c1e-6f0d-4a43-9d2b-2c1a9e3f5a10")
        tunnels           number of tunnels (default 1)
        channels          channels per tunnel (default 1)
        targets           channel TargetAddress values, used in order and cycled
                          (default "127.0.0.1:<9443 + channel number>")
        remote_ports      RemoteTunnelPort values, cycled (default 20000 + channel number)
        ssh_key, key_cert, root_ca
                          key material per tunnel: a text used as is (base64 already), or a list
                          with one text per tunnel; default base64 of a placeholder
        lower_case_keys   write the keys in lower camel case ("tunnelId", "sshKey", ...)
    """
    tunnel_count = int(spec.get("tunnels", 1))
    channel_count = int(spec.get("channels", 1))
    targets = spec.get("targets") or []
    remote_ports = spec.get("remote_ports") or []

    def material(name, index):
        value = spec.get(name)
        if value is None:
            return _b64(f"placeholder {name} {index}")
        if isinstance(value, list):
            return value[index % len(value)]
        return value

    channel_number = 0
    tunnels = []
    for t in range(tunnel_count):
        channels = []
        for _ in range(channel_count):
            target = targets[channel_number % len(targets)] if targets else f"127.0.0.1:{9443 + channel_number}"
            remote = remote_ports[channel_number % len(remote_ports)] if remote_ports else 20000 + channel_number
            channels.append({"TargetAddress": target, "ListenPort": "0", "RemoteTunnelPort": str(remote)})
            channel_number += 1
        tunnels.append({"SshKey": material("ssh_key", t), "KeyCert": material("key_cert", t),
                        "RootCa": material("root_ca", t), "Channels": channels})
    session = {"TunnelId": spec.get("tunnel_id", "7b5c0c1e-6f0d-4a43-9d2b-2c1a9e3f5a10"), "Tunnels": tunnels}
    if spec.get("lower_case_keys"):
        session = _lower_keys(session)
    return session


def _lower_keys(value):
    if isinstance(value, dict):
        return {k[0].lower() + k[1:]: _lower_keys(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_lower_keys(v) for v in value]
    return value


class Scenario:
    """Thread-safe per-endpoint answer queues."""

    def __init__(self, spec=None):
        self._lock = threading.Lock()
        self._answers = {}
        self.update(DEFAULT_SCENARIO)
        if spec:
            self.update(spec)

    def update(self, spec):
        with self._lock:
            for endpoint, answers in spec.items():
                if endpoint not in ENDPOINTS:
                    raise ValueError(f"unknown endpoint {endpoint!r}; expected one of {', '.join(ENDPOINTS)}")
                self._answers[endpoint] = list(answers) if isinstance(answers, list) else [answers]

    def next(self, endpoint):
        with self._lock:
            queue = self._answers[endpoint]
            return queue.pop(0) if len(queue) > 1 else queue[0]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lab-service"
    sys_version = ""

    def log_message(self, fmt, *args):  # the record file is the log
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body=b"", content_type="text/plain", headers=None, cookies=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        for cookie in cookies:
            self.send_header("Set-Cookie", cookie)
        self.end_headers()
        self.wfile.write(body)

    def version_string(self):
        return self.server_version

    def do_GET(self):
        emulator = self.server.emulator
        body = self._read_body()
        if self.path == "/_lab/requests":
            self._send(200, json.dumps(emulator.requests()).encode(), "application/json")
            return
        # Recorded too: a client that followed a redirect would show up here.
        emulator.record(self.command, self.path, self.headers.items(), body)
        self._send(404, b'{"UserMessage":"not found"}', "application/json")

    def do_POST(self):
        emulator = self.server.emulator
        body = self._read_body()
        if self.path.startswith("/_lab/"):
            self._control(emulator, body)
            return
        emulator.record(self.command, self.path, self.headers.items(), body)
        endpoint = self._endpoint()
        if endpoint is None:
            self._send(404, b'{"UserMessage":"no such endpoint"}', "application/json")
            return
        self._answer(emulator.scenario.next(endpoint))

    def _endpoint(self):
        if not self.path.startswith(API_PREFIX):
            return None
        rest = self.path[len(API_PREFIX):]
        if rest in ("start", "status"):
            return rest
        for name in ("ping", "stop"):
            if rest.startswith(name + "/"):
                return name
        return None

    def _answer(self, answer):
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("drop"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if "raw" in answer:
            self.close_connection = True
            self.wfile.write(str(answer["raw"]).encode("utf-8", "surrogateescape"))
            self.wfile.flush()
            return
        content_type = answer.get("content_type")
        if "session" in answer:
            body = json.dumps(make_session(answer["session"])).encode()
            content_type = content_type or "application/json"
        elif "json" in answer:
            body = json.dumps(answer["json"]).encode()
            content_type = content_type or "application/json"
        else:
            body = str(answer.get("body", "")).encode()
            content_type = content_type or "text/plain; charset=utf-8"
        cookies = answer.get("set_cookie") or []
        if isinstance(cookies, str):
            cookies = [cookies]
        self._send(int(answer.get("status", 200)), body, content_type, answer.get("headers"), cookies)

    def _control(self, emulator, body):
        if self.path == "/_lab/scenario":
            try:
                emulator.scenario.update(json.loads(body or b"{}"))
            except (ValueError, AttributeError) as e:
                self._send(400, json.dumps({"UserMessage": str(e)}).encode(), "application/json")
                return
            self._send(200, b"{}", "application/json")
        elif self.path == "/_lab/reset":
            emulator.reset()
            self._send(200, b"{}", "application/json")
        else:
            self._send(404, b'{"UserMessage":"no such control"}', "application/json")


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, address = super().get_request()
        # The handshake runs on the handler's thread, so a stalled client does not block accepting.
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):  # a client that hangs up is not news
        pass


class ServiceEmulator:
    """The session service on https://127.0.0.1:<port>, certificate for "localhost" and 127.0.0.1."""

    def __init__(self, scenario=None, ca_out=None, record_path=None, host="127.0.0.1", port=0):
        self.scenario = Scenario(scenario)
        self.ca = CertificateAuthority("darorod lab service CA")
        self._record_path = record_path
        self._records = []
        self._records_lock = threading.Lock()
        if ca_out:
            self.ca.write_cert(ca_out)
        self._server = _Server((host, port), _Handler, bind_and_activate=True)
        self._server.emulator = self
        self._server.tls = self._tls_context()
        self._thread = None

    def _tls_context(self):
        key_pem, cert_pem = self.ca.issue("localhost", dns_names=["localhost"], ip_addresses=["127.0.0.1"])
        # The ssl module loads key and certificate from files only.
        with tempfile.TemporaryDirectory() as tmp:
            cert_path, key_path = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            with open(cert_path, "wb") as f:
                f.write(cert_pem)
            with open(key_path, "wb") as f:
                f.write(key_pem)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_path, key_path)
        context.set_alpn_protocols(["http/1.1"])
        return context

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"https://localhost:{self.port}"

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def record(self, method, path, headers, body):
        entry = {"method": method, "path": path, "headers": [[k, v] for k, v in headers],
                 "body": body.decode("utf-8", "replace"), "time": time.time()}
        with self._records_lock:
            self._records.append(entry)
            if self._record_path:
                with open(self._record_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def requests(self):
        with self._records_lock:
            return list(self._records)

    def reset(self):
        with self._records_lock:
            self._records.clear()
            if self._record_path:
                open(self._record_path, "w").close()


def _write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Session service emulator (HTTPS on loopback).",
                                     epilog="Scenario format: see the module documentation (pydoc lab/service.py).")
    parser.add_argument("--ca-out", required=True, help="write the emulator's CA certificate (PEM) here")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: one the system picks)")
    parser.add_argument("--port-file", help="write the listening port here once ready")
    parser.add_argument("--record", help="append every request as one JSON line to this file")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--scenario", help="scenario JSON file")
    group.add_argument("--scenario-json", help="scenario as JSON text")
    args = parser.parse_args(argv)

    scenario = None
    if args.scenario:
        with open(args.scenario) as f:
            scenario = json.load(f)
    elif args.scenario_json:
        scenario = json.loads(args.scenario_json)
    emulator = ServiceEmulator(scenario, ca_out=args.ca_out, record_path=args.record, port=args.port)
    if args.record:
        open(args.record, "w").close()
    emulator.start()
    if args.port_file:
        _write_atomically(args.port_file, f"{emulator.port}\n")
    print(f"listening on {emulator.url}", flush=True)

    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    stopping.wait()
    emulator.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
