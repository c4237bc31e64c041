#pragma once
// What the service-layer tests drive the protocol core with: a sink that records the payloads it
// sends, a key that signs by naming what it signed, the node's messages built field by field, and
// a captured log.
#include <mutex>
#include <string>
#include <vector>

#include "ostrellogging/backend.h"
#include "ostrellogging/logger.h"
#include "ssh/auth_key.h"
#include "ssh/fields.h"
#include "ssh/payload_sink.h"
#include "ssh/protocol.h"
#include "ssh/service_messages.h"

namespace ssh::testing {

class RecordingSink final : public PayloadSink {
 public:
  void send(std::initializer_list<ByteView> parts) override {
    Bytes payload;
    for (ByteView p : parts) payload.insert(payload.end(), p.begin(), p.end());
    sent.push_back(std::move(payload));
  }
  bool holdingPayloads() const override { return holding; }
  // Recorded as the message's number alone: the transport adds the sequence number.
  void unimplemented() override { sent.push_back(Bytes{kUnimplemented}); }
  static constexpr uint8_t kUnimplemented = 3;

  // The payloads sent since the last call.
  std::vector<Bytes> take() { return std::exchange(sent, {}); }
  // The number of each payload sent since the last take, in order.
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const auto& p : sent) out.push_back(p.empty() ? -1 : p[0]);
    return out;
  }

  std::vector<Bytes> sent;
  bool holding = false;
};

// Signs with "signed:<algorithm>:<size of the data>", and keeps the data it signed.
class FakeKey final : public AuthKey {
 public:
  const Bytes& publicKeyBlob() const override { return blob_; }
  std::string signatureAlgorithm(const std::vector<std::string>& serverSigAlgs) const override {
    for (const auto& alg : serverSigAlgs) {
      if (alg == "rsa-sha2-512" || alg == "rsa-sha2-256") return alg;
    }
    return "ssh-rsa";
  }
  common::Result<Bytes> sign(std::string_view algorithm, ByteView data) const override {
    signedData.assign(data.begin(), data.end());
    const std::string text = "signed:" + std::string(algorithm) + ":" + std::to_string(data.size());
    return Bytes(text.begin(), text.end());
  }
  mutable Bytes signedData;

 private:
  Bytes blob_{'b', 'l', 'o', 'b'};
};

class CapturedLog final : public ostrellogging::Backend {
 public:
  void write(const ostrellogging::Record& record) override {
    std::lock_guard lock(mutex_);
    text_ += record.message + "\n";
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int count(const std::string& part) {
    const std::string all = text();
    int n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// The node's messages.
namespace node {
Bytes serviceAccept(std::string_view service = "ssh-userauth");
Bytes authFailure(const std::vector<std::string>& methods, bool partial = false);
Bytes authSuccess();
Bytes banner(std::string_view text);
Bytes globalRequest(std::string_view name, bool wantReply);
Bytes requestSuccess(std::optional<uint32_t> port = std::nullopt);
Bytes requestFailure();
Bytes openForwarded(uint32_t sender, uint32_t window = 2 * 1024 * 1024, uint32_t maxPacket = 32 * 1024,
                    std::string_view type = "forwarded-tcpip");
Bytes data(uint32_t recipient, ByteView bytes);
Bytes data(uint32_t recipient, std::size_t size, uint8_t fill = 'x');
Bytes extendedData(uint32_t recipient, std::size_t size);
Bytes windowAdjust(uint32_t recipient, uint32_t bytes);
Bytes eof(uint32_t recipient);
Bytes close(uint32_t recipient);
Bytes channelRequest(uint32_t recipient, std::string_view type, bool wantReply);
}  // namespace node

// Settings changed from the defaults by `change`.
template <typename F>
ProtocolSettings with(F&& change) {
  ProtocolSettings settings;
  change(settings);
  return settings;
}

// A protocol on a recording sink, authenticated with "none" and with its forward in place; the
// channels it accepts are collected.
struct ConnectedProtocol {
  using Clock = Protocol::Clock;
  explicit ConnectedProtocol(ProtocolSettings settings = {}, bool forward = true);
  // Feeds one payload; the test fails on an error.
  void feed(const Bytes& payload);
  // Opens a forwarded channel from the node's `sender` and returns our number of it.
  ChannelId open(uint32_t sender, uint32_t window = 2 * 1024 * 1024, uint32_t maxPacket = 32 * 1024);

  RecordingSink sink;
  std::unique_ptr<Protocol> protocol;
  std::vector<ChannelId> accepted;
  Clock::time_point now{std::chrono::hours(1)};
};

}  // namespace ssh::testing
