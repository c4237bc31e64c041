#!/usr/bin/python3
# Usage: ssh_transport_seeds.py <corpus dir>
# Writes seeds for fuzz_ssh_transport: a node that offers every method, then a key exchange reply
# of the right shape for each method and host key algorithm (real keys and points; the signature
# is over other data, so the check fails where a real one would), NEWKEYS; and the transport's
# other messages before the keys. Input layout: control byte, pick byte, the node's bytes.
import os, struct, sys
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa, x25519, padding, utils
from cryptography.hazmat.primitives import hashes, serialization

out = sys.argv[1]
KEX = ["curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
       "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"]
HOSTKEYS = ["ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
            "rsa-sha2-512", "rsa-sha2-256"]
CIPHERS = ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
           "aes256-ctr", "aes192-ctr", "aes128-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"]


def u32(n): return struct.pack(">I", n)
def string(b): return u32(len(b)) + (b.encode() if isinstance(b, str) else b)
def mpint(n):
    if n == 0: return u32(0)
    b = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return string(b)
def namelist(names): return string(",".join(names))


def packet(payload):
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4: pad += 8
    return u32(1 + len(payload) + pad) + bytes([pad]) + payload + bytes(pad)


def kexinit(kex, follows=False):
    p = bytes([20]) + bytes(range(16)) + namelist(kex) + namelist(HOSTKEYS)
    p += namelist(CIPHERS) * 2 + namelist(MACS) * 2 + namelist(["none"]) * 2 + namelist([]) * 2
    return p + bytes([1 if follows else 0]) + u32(0)


def host_key(alg):
    data = b"not the exchange hash"
    if alg == "ssh-ed25519":
        k = ed25519.Ed25519PrivateKey.generate()
        pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return string(alg) + string(pub), string(alg) + string(k.sign(data))
    if alg.startswith("ecdsa"):
        curve, h = {"nistp256": (ec.SECP256R1(), hashes.SHA256()), "nistp384": (ec.SECP384R1(), hashes.SHA384()),
                    "nistp521": (ec.SECP521R1(), hashes.SHA512())}[alg.split("-")[-1]]
        k = ec.generate_private_key(curve)
        pt = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        r, s = utils.decode_dss_signature(k.sign(data, ec.ECDSA(h)))
        return string(alg) + string(alg.split("-")[-1]) + string(pt), string(alg) + string(mpint(r) + mpint(s))
    k = rsa.generate_private_key(65537, 2048)
    n = k.public_key().public_numbers()
    h = hashes.SHA512() if alg == "rsa-sha2-512" else hashes.SHA256()
    return string("ssh-rsa") + mpint(n.e) + mpint(n.n), string(alg) + string(k.sign(data, padding.PKCS1v15(), h))


def server_value(method):
    if method.startswith("curve25519"):
        return string(x25519.X25519PrivateKey.generate().public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw))
    if method.startswith("ecdh"):
        curve = {"nistp256": ec.SECP256R1(), "nistp384": ec.SECP384R1(), "nistp521": ec.SECP521R1()}[method[-8:]]
        return string(ec.generate_private_key(curve).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))
    bits = 4096 if "group16" in method else 2048
    return mpint(int.from_bytes(os.urandom(bits // 8), "big") >> 2)


def write(name, control, pick, body):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([control, pick]) + body)


offered = KEX + ["ext-info-s", "kex-strict-s-v00@openssh.com"]
for i, method in enumerate(KEX):
    h = i % len(HOSTKEYS)
    key, signature = host_key(HOSTKEYS[h])
    reply = bytes([31]) + string(key) + server_value(method) + string(signature)
    body = b"SSH-2.0-seed\r\n" + packet(kexinit(offered)) + packet(reply) + packet(bytes([21]))
    write("kex-" + method.replace("@", "-"), 0, (h << 4) | i, body)

# Before the keys, without strict key exchange: the messages the transport handles itself.
ext_info = bytes([7]) + u32(2) + string("server-sig-algs") + string("ssh-ed25519,rsa-sha2-256,,rsa-sha2-512") \
    + string("delay-compression") + string("")
debug = bytes([4, 1]) + string("debug text") + string("en")
messages = [bytes([2]) + string("ignored"), debug, bytes([3]) + u32(7), ext_info, bytes([9]), bytes([40]),
            kexinit(KEX[::-1] + ["ext-info-s"], follows=True), bytes([30]) + string(b"a guess"),
            bytes([1]) + u32(11) + string("bye") + string("")]
write("transport-messages", 0, 0xFF, b"SSH-2.0-seed\r\n" + b"".join(packet(m) for m in messages))
write("transport-messages-pieces", 7 << 3, 0xFF, b"SSH-2.0-seed\r\n" + b"".join(packet(m) for m in messages))
