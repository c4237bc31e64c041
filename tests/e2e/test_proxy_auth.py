"""The outgoing proxy's authentication schemes beyond Basic: NTLM against squid's NTLM helper,
Negotiate against squid's Kerberos helper with a throwaway KDC, and `any` choosing the strongest
scheme a proxy offers. Service requests and node dials both go through the proxy; squid's access
log shows who each CONNECT was authenticated as."""
import os
import re
import subprocess

import pytest

from conftest import clean_env, squid_dir, start_squid, stop_squid, wait_until
import device
from kdc import REALM, Kdc
from test_session import TOKEN, pids_running, proc_cmdline, start_args

PROXY_HOST = "127.0.0.1"  # the client names the proxy so; its service principal is HTTP/127.0.0.1
NTLM_PASSWORD = "ntlm-secret-Zq81"


def proxy_args(port, scheme, *extra):
    return ["-d", "--outgoingproxyip", PROXY_HOST, "--outgoingproxyport", str(port), "--outgoingproxyauth", scheme,
            *extra]


def access_log(proxy):
    return (proxy.dir / "access.log").read_text()


def connects_by(proxy, target, user):
    return "CONNECT %s %s " % (target, user) in access_log(proxy)


def connects_by_ntlm_user(proxy, target, user):
    # squid's fake NTLM helper decorates the domain and user it reports; the name stays inside.
    return re.search(r"CONNECT %s \S*%s\S* " % (re.escape(target), re.escape(user)), access_log(proxy))


@pytest.fixture
def ntlm_squid():
    d = squid_dir()
    proc = start_squid(d, ["auth_param ntlm program /usr/lib/squid/ntlm_fake_auth",
                           "auth_param ntlm children 2",
                           "auth_param ntlm keep_alive on"])
    yield proc
    stop_squid(proc)


@pytest.fixture
def realm():
    """A KDC and a squid that accepts Negotiate (its keytab holds HTTP/127.0.0.1) and, for the
    scheme choice, Basic too. `realm.proxy` is the squid, `realm.kdc` the KDC."""
    d = squid_dir()
    kdc = Kdc(str(d), PROXY_HOST).start()
    subprocess.run(["/usr/bin/htpasswd", "-bc", str(d / "htpasswd"), "lab", "basic-pass"], check=True,
                   capture_output=True)
    os.chmod(d / "htpasswd", 0o644)
    try:
        proxy = start_squid(d, [
            # The principal is named: without it the helper looks up the machine's own name, which
            # a stock hosts file need not resolve.
            "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -s HTTP/%s@%s -k %s -t none"
            % (PROXY_HOST, REALM, kdc.http_keytab),
            "auth_param negotiate children 2",
            "auth_param negotiate keep_alive on",
            "auth_param basic program /usr/lib/squid/basic_ncsa_auth %s" % (d / "htpasswd"),
            "auth_param basic realm lab",
        ], env=kdc.env())
    except BaseException:
        kdc.stop()
        raise

    class Realm:
        pass

    r = Realm()
    r.kdc, r.proxy, r.dir = kdc, proxy, d
    yield r
    stop_squid(proxy)
    kdc.stop()


def kerberos_env(realm, lab, **extra):
    env = clean_env(lab.client_env())
    env.update(realm.kdc.env(extra))
    return env


def run_doctor(darorod, env, cwd, *args):
    r = subprocess.run([darorod, "doctor", "-c", "localhost", "-s", TOKEN, "-v", *args], env=env, cwd=cwd,
                       capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode() + r.stderr.decode()


def test_ntlm_proxy_carries_service_requests_and_node_connections(darorod, lab_factory, web, tmp_path, ntlm_squid):
    # In the background: the scheme must reach the copy that dials the nodes.
    lab = lab_factory(1, 1)
    result = subprocess.run(
        start_args(darorod, "-v", *proxy_args(ntlm_squid.port, "ntlm", "--outgoingproxyuser", "LAB\\alice",
                                               "--outgoingproxypass", NTLM_PASSWORD)),
        env=clean_env(lab.client_env()), cwd=tmp_path, capture_output=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    copies = pids_running(darorod)
    assert len(copies) == 1
    try:
        assert wait_until(lambda: lab.nodes[0].remote_listening(), 30)
        status, _, _ = device.http_get(lab.nodes[0].remote_port, web.url + "/page.html")
        assert status.startswith("HTTP/1.1 200")
        assert NTLM_PASSWORD.encode() not in proc_cmdline(copies[0])
    finally:
        stop = subprocess.run([darorod, "stop"], env=clean_env(), cwd=tmp_path, capture_output=True, timeout=60)
    assert stop.returncode == 0
    assert wait_until(lambda: not pids_running(darorod), 10)
    # squid's helper completes the three messages only on one connection; the user it logs is the
    # one from the client's NTLM Type 3 message.
    assert wait_until(lambda: connects_by_ntlm_user(ntlm_squid, lab.nodes[0].target_address, "alice"), 15), \
        access_log(ntlm_squid)
    assert connects_by_ntlm_user(ntlm_squid, "localhost:%d" % lab.service.port, "alice"), access_log(ntlm_squid)
    output = (result.stdout + result.stderr + stop.stdout + stop.stderr).decode()
    assert NTLM_PASSWORD not in output


@pytest.mark.parametrize("credentials", ["ticket-cache", "client-keytab"])
def test_negotiate_proxy_with_kerberos_credentials(darorod, lab_factory, tmp_path, realm, credentials):
    lab = lab_factory(1, 1)
    if credentials == "ticket-cache":
        cache = "FILE:%s" % (tmp_path / "ccache")
        realm.kdc.kinit(cache)
        env = kerberos_env(realm, lab, KRB5CCNAME=cache)
    else:
        # No ticket yet: the GSS library gets one from the client keytab into a cache of its own.
        env = kerberos_env(realm, lab, KRB5CCNAME="FILE:%s" % (tmp_path / "fresh-ccache"),
                           KRB5_CLIENT_KTNAME=realm.kdc.user_keytab)
    rc, out = run_doctor(darorod, env, tmp_path, *proxy_args(realm.proxy.port, "negotiate"))
    assert rc == 0, out + (realm.dir / "cache.log").read_text()[-3000:]
    assert "Quentra servers reached successfully" in out
    assert wait_until(lambda: connects_by(realm.proxy, lab.nodes[0].target_address, realm.kdc.user), 15), \
        access_log(realm.proxy)
    assert connects_by(realm.proxy, "localhost:%d" % lab.service.port, realm.kdc.user), access_log(realm.proxy)
    # No Negotiate token (a base64 SPNEGO blob starts "YII") in the verbose output.
    assert "Negotiate " not in out and "YII" not in out


def test_negotiate_without_a_ticket_fails_clearly(darorod, lab_factory, tmp_path, realm):
    lab = lab_factory(1, 1)
    env = kerberos_env(realm, lab, KRB5CCNAME="FILE:%s" % (tmp_path / "no-such-ccache"))
    rc, out = run_doctor(darorod, env, tmp_path, *proxy_args(realm.proxy.port, "negotiate"))
    assert rc != 0, out
    assert "CONNECT tunnel failed, response 407 (the proxy refused negotiate authentication; Negotiate needs a " \
        "Kerberos ticket (kinit, or a client keytab in KRB5_CLIENT_KTNAME))" in out, out
    assert realm.kdc.user not in access_log(realm.proxy)


def test_any_picks_negotiate_when_offered_and_basic_otherwise(darorod, lab_factory, run_client, tmp_path, realm,
                                                              squid):
    lab = lab_factory(1, 1)
    cache = "FILE:%s" % (tmp_path / "ccache")
    realm.kdc.kinit(cache)
    # Offered Negotiate and Basic, with both a ticket and Basic credentials at hand: Negotiate wins.
    rc, out = run_doctor(darorod, kerberos_env(realm, lab, KRB5CCNAME=cache), tmp_path,
                         *proxy_args(realm.proxy.port, "any", "--outgoingproxyuser", "lab", "--outgoingproxypass",
                                     "basic-pass"))
    assert rc == 0, out
    assert wait_until(lambda: connects_by(realm.proxy, lab.nodes[0].target_address, realm.kdc.user), 15), \
        access_log(realm.proxy)
    assert " lab " not in access_log(realm.proxy)
    assert "basic-pass" not in out

    # Offered only Basic: Basic, for the service requests and the node dial alike.
    rc, out = run_doctor(darorod, clean_env(lab.client_env()), tmp_path,
                         *proxy_args(squid.port, "any", "--outgoingproxyuser", "lab", "--outgoingproxypass",
                                     squid.password))
    assert rc == 0, out
    assert wait_until(lambda: connects_by(squid, lab.nodes[0].target_address, "lab"), 15), access_log(squid)
    assert connects_by(squid, "localhost:%d" % lab.service.port, "lab"), access_log(squid)
    assert squid.password not in out


def test_detected_proxy_takes_the_chosen_scheme(darorod, lab_factory, tmp_path, ntlm_squid):
    lab = lab_factory(1, 1)
    env = clean_env(lab.client_env())
    env["HTTP_PROXY"] = "http://%s:%d" % (PROXY_HOST, ntlm_squid.port)
    creds = ["--outgoingproxyuser", "LAB\\alice", "--outgoingproxypass", NTLM_PASSWORD]
    # Basic, the default, cannot pass an NTLM proxy; its error text is the one it always had.
    rc, out = run_doctor(darorod, env, tmp_path, *creds)
    assert rc != 0
    assert "CONNECT tunnel failed, response 407\n" in out, out
    # With NTLM chosen, the probe, the service requests and the node dial all authenticate.
    rc, out = run_doctor(darorod, env, tmp_path, "--outgoingproxyauth", "ntlm", *creds)
    assert rc == 0, out
    assert "Proxy does not require authentication" in out
    assert wait_until(lambda: connects_by_ntlm_user(ntlm_squid, lab.nodes[0].target_address, "alice"), 15), \
        access_log(ntlm_squid)
    assert NTLM_PASSWORD not in out
