"""asyncssh's own packet encryption and key derivation, the independent party of the codec tests.

Reads a JSON request from the file named by argv[1], prints a JSON answer:
  {"op": "seal", "cipher", "mac", "key", "iv", "mackey", "payloads": [hex...]}  -> {"data": hex}
  {"op": "open", "cipher", "mac", "key", "iv", "mackey", "data": hex}           -> {"payloads": [hex...]}
  {"op": "derive", "hash": "sha256", "k": hex, "h": hex, "x": "A", "sid": hex, "len": n} -> {"key": hex}
Sequence numbers start at 0. Bytes are hex.
"""
import hashlib
import json
import os
import struct
import sys
import warnings

warnings.simplefilter("ignore")

from asyncssh.encryption import get_encryption, get_encryption_params  # noqa: E402
from asyncssh.kex import Kex  # noqa: E402

request = json.load(open(sys.argv[1]))
unhex = bytes.fromhex


def encryption():
    cipher = request["cipher"].encode()
    mac = request.get("mac", "").encode()
    _, _, blocksize, _, macsize, etm = get_encryption_params(cipher, mac)
    enc = get_encryption(cipher, unhex(request["key"]), unhex(request["iv"]), mac, unhex(request["mackey"]), etm)
    return enc, max(8, blocksize), macsize, etm


if request["op"] == "derive":
    class Hash:
        _hash_alg = getattr(hashlib, request["hash"])
    key = Kex.compute_key(Hash(), int(request["k"], 16), unhex(request["h"]), request["x"].encode(),
                          unhex(request["sid"]), request["len"])
    print(json.dumps({"key": key.hex()}))
elif request["op"] == "seal":
    enc, blocksize, macsize, etm = encryption()
    out = b""
    for seq, payload in enumerate(request["payloads"]):
        payload = unhex(payload)
        padlen = -((0 if etm else 4) + 1 + len(payload)) % blocksize
        if padlen < 4:
            padlen += blocksize
        body = bytes([padlen]) + payload + os.urandom(padlen)
        data, mac = enc.encrypt_packet(seq, struct.pack(">I", len(body)), body)
        out += data + mac
    print(json.dumps({"data": out.hex()}))
else:
    enc, blocksize, macsize, etm = encryption()
    data = unhex(request["data"])
    payloads = []
    seq = 0
    while data:
        first, length = enc.decrypt_header(seq, data[:blocksize], 4)
        length = int.from_bytes(length, "big")
        rest_size = 4 + length - blocksize
        rest = data[blocksize:blocksize + rest_size]
        mac = data[blocksize + rest_size:blocksize + rest_size + macsize]
        body = enc.decrypt_packet(seq, first, rest, 4, mac)
        if not body:
            print(json.dumps({"error": "MAC verification failed at packet %d" % seq}))
            sys.exit(0)
        payloads.append(body[1:-body[0]].hex())
        data = data[blocksize + rest_size + macsize:]
        seq += 1
    print(json.dumps({"payloads": payloads}))
