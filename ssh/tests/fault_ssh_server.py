"""An SSH server whose behaviour per connection attempt is scripted, for the tunnel's failure tests.

Each accepted connection takes the next step of --script (the last step repeats):
  refuse  refuse the remote listen ("tcpip-forward")
  drop    grant the listen, then close the connection after a moment
  hold    grant the listen and keep the connection until SIGUSR1
  freeze  grant the listen, then after a moment answer nothing more (not even keep-alives) while
          the TCP connection stays open; the connection ends only when the client closes it
  bye     grant the listen, then after a moment send DISCONNECT ("going away") and close
  overrun grant the listen, then open one forwarded channel and send 8 MiB on it without regard
          to the client's window
  flood   grant the listen, then open 300 forwarded channels at once and hold those let in; then
          close ten of them and open one more (the probe)
  pieces  grant the listen, then open one forwarded channel and record the size of each data
          packet that comes on it
  oddcipher grant the listen, then start a key exchange offering one cipher only, named
          "disconnected" (which no client has)
  unknown grant the listen, then send two messages of numbers no one has assigned (200, 130) and
          check the client's UNIMPLEMENTED answers against their sequence numbers, in order
Events are appended to --events, one per line: "connect N", "forward N", "global NAME", "drop N",
"freeze N", "closed N" (a frozen connection that the client closed), "overrun-sent BYTES",
"opened ACCEPTED REFUSED", "probe ok" or "probe refused", "data BYTES" (one per data packet),
"unimplemented ok" or "unimplemented SEQ instead of SEQ".
No authentication is asked for. Global requests of unknown names get a failure reply.
"""
import argparse
import asyncio
import signal

import asyncssh
import asyncssh.constants
from asyncssh.connection import SSHConnection
from asyncssh.packet import String

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--script", required=True)
parser.add_argument("--events", required=True)
args = parser.parse_args()
steps = args.script.split(",")
attempts = 0
held = []


def event(line):
    with open(args.events, "a") as f:
        f.write(line + "\n")


original_global_request = SSHConnection._process_global_request


def logged_global_request(self, pkttype, pktid, packet):
    start = packet._idx
    name = packet.get_string()
    packet._idx = start  # hand the packet over untouched
    event("global " + name.decode("ascii", "replace"))
    return original_global_request(self, pkttype, pktid, packet)


# Packets are dispatched through a table filled when the class was defined.
SSHConnection._packet_handlers[asyncssh.constants.MSG_GLOBAL_REQUEST] = logged_global_request

# The sequence numbers of the unknown messages sent ("unknown"), oldest first.
unknown_sent = []


def logged_unimplemented(self, pkttype, pktid, packet):
    seq = packet.get_uint32()
    packet.check_end()
    expected = unknown_sent.pop(0) if unknown_sent else None
    event("unimplemented ok" if seq == expected else f"unimplemented {seq} instead of {expected}")


SSHConnection._packet_handlers[asyncssh.constants.MSG_UNIMPLEMENTED] = logged_unimplemented


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn

    def begin_auth(self, username):
        # Counted here, not at the TCP connect, so that port probes are not attempts.
        global attempts
        attempts += 1
        self.attempt = attempts
        self.step = steps[min(attempts, len(steps)) - 1]
        event(f"connect {self.attempt}")
        return False

    def server_requested(self, listen_host, listen_port):
        if self.step == "refuse":
            return False
        event(f"forward {self.attempt}")
        if self.step == "drop":
            asyncio.get_event_loop().call_later(0.3, self.drop)
        elif self.step == "freeze":
            asyncio.get_event_loop().call_later(0.3, self.freeze)
        elif self.step == "bye":
            asyncio.get_event_loop().call_later(
                0.3, lambda: self.conn.disconnect(asyncssh.DISC_BY_APPLICATION, "going away"))
        elif self.step == "oddcipher":
            asyncio.get_event_loop().call_later(0.3, self.offer_odd_cipher)
        elif self.step == "unknown":
            asyncio.get_event_loop().call_later(0.3, self.send_unknown)
        elif self.step in ("overrun", "flood", "pieces"):
            action = {"overrun": self.overrun, "flood": self.flood, "pieces": self.pieces}[self.step]
            asyncio.get_event_loop().call_later(
                0.3, lambda: asyncio.ensure_future(action(listen_host, listen_port)))
        else:
            held.append(self)
        return True

    async def open_one(self, host, port, n):
        try:
            chan, _ = await self.conn.create_connection(asyncssh.SSHTCPSession, host, port, "127.0.0.1", 10000 + n)
            return chan
        except asyncssh.ChannelOpenError:
            return None

    async def overrun(self, host, port):
        chan = await self.open_one(host, port, 0)
        if not chan:
            return event("overrun-refused")
        self.chans = [chan]
        block = b"x" * 32768
        sent = 0
        # Straight onto the connection, past the channel's window accounting.
        while sent < 8 << 20 and not getattr(self, "lost", False):
            chan.send_packet(asyncssh.constants.MSG_CHANNEL_DATA, String(block))
            sent += len(block)
            if sent % (1 << 20) == 0:
                await asyncio.sleep(0)
        event(f"overrun-sent {sent}")

    async def flood(self, host, port):
        chans = await asyncio.gather(*(self.open_one(host, port, n) for n in range(300)))
        self.chans = [c for c in chans if c]
        event(f"opened {len(self.chans)} {300 - len(self.chans)}")
        await asyncio.sleep(0.5)
        for chan in self.chans[:10]:
            chan.close()
        del self.chans[:10]
        await asyncio.sleep(0.5)
        probe = await self.open_one(host, port, 300)
        if probe:
            self.chans.append(probe)
        event("probe ok" if probe else "probe refused")

    async def pieces(self, host, port):
        class Recorder(asyncssh.SSHTCPSession):
            def data_received(self, data, datatype):
                event(f"data {len(data)}")

        try:
            self.chans = [(await self.conn.create_connection(Recorder, host, port, "127.0.0.1", 10000))[0]]
        except asyncssh.ChannelOpenError:
            event("pieces-refused")

    def offer_odd_cipher(self):
        self.conn._enc_algs = [b"disconnected"]
        self.conn._send_kexinit()
        self.conn._kexinit_sent = True

    def send_unknown(self):
        for number in (200, 130):
            self.conn.send_packet(number, String(b"what is this"))
            # send_packet may put an IGNORE first: the message is the last packet sent.
            unknown_sent.append((self.conn._send_seq - 1) & 0xFFFFFFFF)

    def freeze(self):
        # Incoming bytes are still read, so the client's close is seen, but never processed.
        event(f"freeze {self.attempt}")
        self.conn.data_received = lambda data, datatype=None: None
        self.frozen = True

    def connection_lost(self, exc):
        self.lost = True
        if getattr(self, "frozen", False):
            event(f"closed {self.attempt}")

    def drop(self):
        event(f"drop {self.attempt}")
        self.conn.abort()


def drop_held():
    while held:
        held.pop().drop()


async def main():
    key = asyncssh.generate_private_key("ssh-ed25519")
    await asyncssh.create_server(Server, "127.0.0.1", args.port, server_host_keys=[key])
    asyncio.get_event_loop().add_signal_handler(signal.SIGUSR1, drop_held)
    await asyncio.Event().wait()


asyncio.run(main())
