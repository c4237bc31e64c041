"""A throwaway MIT Kerberos realm on loopback: its own configuration, database and KDC process,
a user principal and an HTTP service principal, each with a keytab. Nothing outside the
directory it is given is read or written (KRB5_CONFIG and KRB5_KDC_PROFILE point there)."""
import os
import subprocess
import time

from node import free_port

REALM = "LAB.TEST"


class Kdc:
    def __init__(self, directory, service_host):
        self.dir = directory
        self.port = free_port()
        self.service_host = service_host
        self.user = "alice@" + REALM
        self.user_keytab = os.path.join(directory, "alice.keytab")
        self.http_keytab = os.path.join(directory, "http.keytab")
        self.krb5_conf = os.path.join(directory, "krb5.conf")
        self.proc = None

    def env(self, extra=None):
        """The environment every Kerberos program of the test runs with."""
        env = {"KRB5_CONFIG": self.krb5_conf, "KRB5_KDC_PROFILE": os.path.join(self.dir, "kdc.conf"),
               "KRB5RCACHETYPE": "none"}
        env.update(extra or {})
        return env

    def _run(self, argv):
        env = dict(os.environ)
        env.update(self.env())
        subprocess.run(argv, env=env, check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)

    def start(self):
        d = self.dir
        with open(self.krb5_conf, "w") as f:
            f.write("\n".join([
                "[libdefaults]",
                " default_realm = %s" % REALM,
                " dns_lookup_kdc = false",
                " dns_lookup_realm = false",
                # The service name is the proxy host exactly as the client was given it.
                " rdns = false",
                " dns_canonicalize_hostname = false",
                " udp_preference_limit = 1",
                "[realms]",
                " %s = {" % REALM,
                "  kdc = 127.0.0.1:%d" % self.port,
                " }",
                "[domain_realm]",
                " %s = %s" % (self.service_host, REALM),
                "",
            ]))
        with open(os.path.join(d, "kdc.conf"), "w") as f:
            f.write("\n".join([
                "[kdcdefaults]",
                " kdc_listen = 127.0.0.1:%d" % self.port,
                " kdc_tcp_listen = 127.0.0.1:%d" % self.port,
                "[realms]",
                " %s = {" % REALM,
                "  database_name = %s" % os.path.join(d, "principal"),
                "  key_stash_file = %s" % os.path.join(d, "stash"),
                "  acl_file = %s" % os.path.join(d, "kadm5.acl"),
                " }",
                "[logging]",
                " kdc = FILE:%s" % os.path.join(d, "kdc.log"),
                "",
            ]))
        open(os.path.join(d, "kadm5.acl"), "w").close()
        master = os.urandom(12).hex()
        self._run(["kdb5_util", "create", "-s", "-r", REALM, "-P", master])
        for query in ["addprinc -randkey %s" % self.user,
                      "addprinc -randkey HTTP/%s@%s" % (self.service_host, REALM),
                      "ktadd -k %s %s" % (self.user_keytab, self.user),
                      "ktadd -k %s HTTP/%s@%s" % (self.http_keytab, self.service_host, REALM)]:
            self._run(["kadmin.local", "-r", REALM, "-q", query])
        # squid's helper runs as squid's own user.
        os.chmod(self.http_keytab, 0o644)
        env = dict(os.environ)
        env.update(self.env())
        self.out = open(os.path.join(d, "krb5kdc.out"), "wb")
        self.proc = subprocess.Popen(["krb5kdc", "-n", "-r", REALM], env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        import socket
        while time.time() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("krb5kdc did not start: " + open(os.path.join(d, "krb5kdc.out")).read())

    def kinit(self, ccache):
        """A ticket for the user in `ccache`, from the user's keytab."""
        env = dict(os.environ)
        env.update(self.env({"KRB5CCNAME": ccache}))
        subprocess.run(["kinit", "-k", "-t", self.user_keytab, self.user], env=env, check=True,
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=30)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.close()
