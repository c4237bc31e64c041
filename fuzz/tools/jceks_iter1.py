#!/usr/bin/python3
# Usage: jceks_iter1.py <in.jceks> <out.jceks>  (empty store and key password)
# Re-protects the JCEKS key entry with 1 PBE iteration instead of 200000 (fuzz seed speed).
import hashlib, sys
from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

src, dst = sys.argv[1], sys.argv[2]
d = bytearray(open(src, 'rb').read())
oid = bytes.fromhex('06092b060104012a021301')
i = d.find(oid)
start = i - 2 - 3  # 30 81 b1, 30 1c
assert d[start:start + 3] == bytes.fromhex('3081b1'), d[start:start+3].hex()
lenpos = start - 4
total = int.from_bytes(d[lenpos:start], 'big')
p = i + len(oid)
assert d[p:p + 4] == bytes.fromhex('300f0408')
salt = bytes(d[p + 4:p + 12])
assert d[p + 12:p + 14] == bytes.fromhex('0203')
iters = int.from_bytes(d[p + 14:p + 17], 'big')
assert d[p + 17:p + 20] == bytes.fromhex('048190')
enc = bytes(d[p + 20:p + 20 + 0x90])
assert p + 20 + 0x90 == start + total

def derive(salt, n):
    s = bytearray(salt)
    if s[0:4] == s[4:8]:
        s[0], s[3] = s[3], s[0]; s[1], s[2] = s[2], s[1]
    out = b''
    for half in range(2):
        block = bytes(s[half * 4:half * 4 + 4])
        for _ in range(n):
            block = hashlib.md5(block).digest()
        out += block
    return out[:24], out[24:32]

k, iv = derive(salt, iters)
dec = Cipher(TripleDES(k), modes.CBC(iv)).decryptor()
plain = dec.update(enc) + dec.finalize()
assert 1 <= plain[-1] <= 8
k1, iv1 = derive(salt, 1)
e = Cipher(TripleDES(k1), modes.CBC(iv1)).encryptor()
enc1 = e.update(plain) + e.finalize()
assert len(enc1) == len(enc)
new = bytes.fromhex('3081b1301c') + oid + bytes.fromhex('300d0408') + salt + bytes.fromhex('020101') + bytes.fromhex('048190') + enc1
# one byte shorter: the iteration INTEGER shrank by two bytes, the SEQUENCE lengths by two
new = bytearray(new)
new[2] = 0xb1 - 2
new[4] = 0x1c - 2
newtotal = len(new)
d[lenpos:start + total] = newtotal.to_bytes(4, 'big') + bytes(new)
body = bytes(d[:-20])
digest = hashlib.sha1(b'' + b'Mighty Aphrodite' + body).digest()
open(dst, 'wb').write(body + digest)
print('iterations', iters, '->1; size', len(body) + 20)
