#!/usr/bin/python3
"""The whole lab on loopback: the session service plus, per channel, a node (mutual-TLS server in
front of a real SSH server) whose key material the service hands out in the session.

    emulator.py --dir D [--tunnels 1] [--channels 1] [--keycert-format pem|pkcs12]

It writes D/service-ca.pem (give it to the client as SSL_CERT_FILE) and, once everything listens,
D/lab.json: {"service_port", "suffix", "tunnel_id", "channels": [{"target", "remote_port"}, ...]}.
The client reaches the service as cloud "localhost" with DAROROD_SERVICE_SUFFIX=<suffix>. It runs
until SIGTERM/SIGINT and then stops every node by PID. Importable: Lab.
"""
import argparse
import base64
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from node import Node, SessionKeys  # noqa: E402
from service import ServiceEmulator  # noqa: E402

# OpenSSH only accepts existing users, and the client logs in as the session ID without dashes.
SSHD_TUNNEL_ID = "ro-ot"


def _b64(data):
    return base64.b64encode(data).decode()


class Lab:
    def __init__(self, workdir, tunnels=1, channels=1, keycert_format="pem", ssh_key_format="pkcs1",
                 scenario=None, record_path=None):
        self.dir = workdir
        os.makedirs(self.dir, exist_ok=True)
        self.tunnel_count, self.channel_count = tunnels, channels
        self.keys = [SessionKeys(keycert_format, ssh_key_format) for _ in range(tunnels)]
        self.nodes = []
        for t in range(tunnels):
            for c in range(channels):
                self.nodes.append(Node(os.path.join(self.dir, "node-%d-%d" % (t, c)), self.keys[t]))
        self.ca_path = os.path.join(self.dir, "service-ca.pem")
        self.service = ServiceEmulator(scenario=scenario, ca_out=self.ca_path,
                                       record_path=record_path or os.path.join(self.dir, "requests.jsonl"))
        self.service.scenario.update({"start": {"status": 200, "session": self.session_spec()}})

    def session_spec(self):
        return {
            "tunnel_id": SSHD_TUNNEL_ID,
            "tunnels": self.tunnel_count,
            "channels": self.channel_count,
            "targets": [n.target_address for n in self.nodes],
            "remote_ports": [n.remote_port for n in self.nodes],
            "ssh_key": [_b64(k.ssh_key) for k in self.keys],
            "key_cert": [_b64(k.keycert) for k in self.keys],
            "root_ca": [_b64(k.node_ca.cert_pem) for k in self.keys],
        }

    @property
    def suffix(self):
        return ":%d" % self.service.port

    def client_env(self):
        """Environment for a client that talks to this lab."""
        return {"SSL_CERT_FILE": self.ca_path, "DAROROD_SERVICE_SUFFIX": self.suffix}

    def start(self):
        try:
            for node in self.nodes:
                node.start()
            self.service.start()
        except Exception:
            self.stop()
            raise
        info = {"service_port": self.service.port, "suffix": self.suffix, "tunnel_id": SSHD_TUNNEL_ID,
                "ca": self.ca_path,
                "channels": [{"target": n.target_address, "remote_port": n.remote_port} for n in self.nodes]}
        tmp = os.path.join(self.dir, "lab.json.tmp")
        with open(tmp, "w") as f:
            json.dump(info, f, indent=1)
        os.replace(tmp, os.path.join(self.dir, "lab.json"))
        return self

    def stop(self):
        for node in self.nodes:
            node.stop()
        try:
            self.service.stop()
        except Exception:
            pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", required=True, help="working directory for keys, configs, logs and lab.json")
    parser.add_argument("--tunnels", type=int, default=1)
    parser.add_argument("--channels", type=int, default=1)
    parser.add_argument("--keycert-format", default="pem", choices=["pem", "pkcs12"])
    args = parser.parse_args(argv)
    lab = Lab(args.dir, args.tunnels, args.channels, args.keycert_format).start()
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    sys.stderr.write("lab: service on %s, %d node(s); lab.json in %s\n" % (lab.service.url, len(lab.nodes), args.dir))
    done.wait()
    lab.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
