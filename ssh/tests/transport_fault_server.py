"""Servers that misbehave at the SSH transport layer, for the transport's fault tests.

--mode picks what each accepted connection gets:
  silence       the version line, then nothing (the client's bytes are read and dropped)
  strict-extra  the version, a KEXINIT offering strict key exchange, then an IGNORE before any
                key exchange reply: a strict client must refuse it
  lax-extra     the same without the strict marker: the IGNORE is allowed
  disconnect    asyncssh: a DISCONNECT, with control characters in its text, when the client asks
                to authenticate
  rekey-storm   asyncssh: a key exchange before every packet it sends once the client is
                authenticated ("none" is accepted)
  plain         asyncssh as it comes, with host keys of every type, "none" accepted: an
                independent server for the interop matrix
The raw modes speak only the unencrypted first packets, written here by hand.
"""
import argparse
import asyncio
import os
import struct
import warnings

warnings.simplefilter("ignore")

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--mode", required=True)
args = parser.parse_args()


def string(data):
    return struct.pack(">I", len(data)) + data


def packet(payload):
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    body = bytes([padding]) + payload + os.urandom(padding)
    return struct.pack(">I", len(body)) + body


def kexinit(strict):
    kex = b"curve25519-sha256" + (b",kex-strict-s-v00@openssh.com" if strict else b"")
    lists = [kex, b"ssh-ed25519", b"aes128-gcm@openssh.com", b"aes128-gcm@openssh.com",
             b"hmac-sha2-256", b"hmac-sha2-256", b"none", b"none", b"", b""]
    return bytes([20]) + os.urandom(16) + b"".join(string(x) for x in lists) + b"\0" + b"\0\0\0\0"


async def raw_client(reader, writer):
    writer.write(b"SSH-2.0-TransportFault\r\n")
    if args.mode in ("strict-extra", "lax-extra"):
        writer.write(packet(kexinit(args.mode == "strict-extra")))
        writer.write(packet(bytes([2]) + string(b"extra")))
    await writer.drain()
    while await reader.read(65536):
        pass
    writer.close()


async def main():
    if args.mode in ("silence", "strict-extra", "lax-extra"):
        await asyncio.start_server(raw_client, "127.0.0.1", args.port)
    else:
        import asyncssh

        class Server(asyncssh.SSHServer):
            def connection_made(self, conn):
                self.conn = conn

            def begin_auth(self, username):
                if args.mode == "disconnect":
                    self.conn.disconnect(11, "going away\x1b[2J\nnow")
                return False

        options = {}
        if args.mode == "rekey-storm":
            options["rekey_bytes"] = 1
        types = ["ssh-ed25519"]
        if args.mode == "plain":
            types += ["ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"]
        keys = [asyncssh.generate_private_key(t) for t in types]
        await asyncssh.create_server(Server, "127.0.0.1", args.port, server_host_keys=keys, **options)
    await asyncio.Event().wait()


asyncio.run(main())
