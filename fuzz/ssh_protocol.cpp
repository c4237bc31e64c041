// The service layers of the SSH client (user authentication and the connection protocol) and their
// message parsers, driven by a scripted node: the input is a series of steps, each an operation
// byte, a 16-bit length and that many bytes. Most steps hand the bytes to the protocol as one of
// the node's payloads; others read from, write to, end or release a channel, cancel the forward,
// ping or pad (IGNORE), or move the clock.
// The first byte chooses whether the script starts at user authentication or with the forward in
// place. Whatever the script, the protocol must neither crash nor keep more than its windows allow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ssh/auth_key.h"
#include "ssh/payload_sink.h"
#include "ssh/protocol.h"
#include "ssh/service_messages.h"

namespace {

class NullSink final : public ssh::PayloadSink {
 public:
  void send(std::initializer_list<ssh::ByteView> parts) override {
    for (ssh::ByteView p : parts) bytes += p.size();
  }
  bool holdingPayloads() const override { return holding; }
  void unimplemented() override { bytes += 5; }
  std::size_t bytes = 0;
  bool holding = false;
};

class FixedKey final : public ssh::AuthKey {
 public:
  const ssh::Bytes& publicKeyBlob() const override { return blob_; }
  std::string signatureAlgorithm(const std::vector<std::string>& algs) const override {
    return algs.empty() ? "ssh-ed25519" : algs.front();
  }
  common::Result<ssh::Bytes> sign(std::string_view, ssh::ByteView) const override {
    return ssh::Bytes(64, 1);
  }

 private:
  ssh::Bytes blob_{0, 0, 0, 1, 'k'};
};

// A reader with a small pending buffer on every channel it is told of.
class Owner final : public ssh::ChannelObserver {
 public:
  std::size_t onData(ssh::ByteView data) override {
    const std::size_t n = std::min<std::size_t>(data.size(), room);
    room -= n;
    return n;
  }
  void onChange() override {}
  std::size_t room = 0;
};

void parseAll(ssh::ByteView payload) {
  using namespace ssh::service;
  (void)parseServiceAccept(payload);
  (void)parseUserauthFailure(payload);
  (void)parseUserauthBanner(payload);
  (void)parseGlobalRequest(payload);
  (void)parseGlobalReply(payload);
  if (const auto open = parseChannelOpen(payload)) (void)parseForwardedTcpip(open->typeData);
  (void)parseChannelData(payload);
  (void)parseWindowAdjust(payload);
  (void)parseRecipient(payload);
  (void)parseChannelRequest(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using Clock = ssh::Protocol::Clock;
  static ostrellogging::Logger quiet("fuzz");
  static const bool silenced = (quiet.setBackends({}), true);  // the fuzzer's stdout stays clean
  (void)silenced;
  NullSink sink;
  ssh::ProtocolSettings settings;
  settings.user = "root";
  settings.key = std::make_shared<FixedKey>();
  settings.keepAliveInterval = std::chrono::seconds(30);
  settings.maxChannels = 16;
  // Small windows and packets, so that a script of a few KiB can fill and overrun them.
  settings.maxPacket = 1024;
  settings.windows.initial = 4096;
  settings.windows.perChannel = 64 * 1024;
  settings.windows.total = 128 * 1024;
  settings.logger = &quiet;
  ssh::Protocol protocol(settings, sink);
  std::vector<ssh::ChannelId> channels;
  protocol.onAccepted([&](ssh::ChannelId id) { channels.push_back(id); });
  Owner owner;
  Clock::time_point now{std::chrono::hours(1)};

  const ssh::Bytes sessionId(32, 7);
  protocol.start(sessionId, {"rsa-sha2-256"});
  if ((data[0] & 1) == 0) {
    const uint8_t accept[] = {ssh::service::kServiceAccept,
                              0,
                              0,
                              0,
                              12,
                              's',
                              's',
                              'h',
                              '-',
                              'u',
                              's',
                              'e',
                              'r',
                              'a',
                              'u',
                              't',
                              'h'};
    const uint8_t success[] = {ssh::service::kUserauthSuccess};
    (void)protocol.handle(accept, now);
    (void)protocol.handle(success, now);
    protocol.requestForward("127.0.0.1", 0, now);
  }

  std::vector<uint8_t> buffer(128 * 1024);
  std::size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const std::size_t length =
        std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    const ssh::ByteView bytes(data + at + 3, length);
    at += 3 + length;
    const ssh::ChannelId channel =
        channels.empty() ? 0 : channels[(bytes.empty() ? 0 : bytes[0]) % channels.size()];
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
        parseAll(bytes);
        (void)protocol.handle(bytes, now);
        break;
      case 4:
        (void)protocol.readable(channel);
        protocol.attach(channel, &owner);
        owner.room = length;
        (void)protocol.read(channel, std::span(buffer).first(std::min(buffer.size(), length * 64)), now);
        break;
      case 5:
        (void)protocol.write(channel, bytes);
        break;
      case 6:
        if (op & 0x40) {
          protocol.cancelForward(now);
        } else if (op & 0x20) {
          (void)protocol.ping(now);
          protocol.sendIgnore(length);
        } else if (op & 0x10) {
          protocol.release(channel);
        } else {
          protocol.shutdownSend(channel);
        }
        break;
      case 7:
        now += std::chrono::milliseconds(length * 10);
        sink.holding = (op & 0x10) != 0;
        if (!sink.holding) protocol.resumeWriters();
        (void)protocol.tick(now);
        (void)protocol.nextDue();
        break;
    }
    if (protocol.openChannels() > settings.maxChannels) __builtin_trap();
  }
  return 0;
}
