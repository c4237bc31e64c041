#pragma once
// The client side of the SSH transport layer (RFC 4253), without I/O: the caller hands it the
// node's bytes and sends the bytes it hands out. It exchanges versions and keys, verifies the
// host key's signature over the exchange hash, encrypts and authenticates packets, rekeys, and
// gives the service layer (user authentication, connection) its payloads. No sockets, timers or
// threads: unit tests and fuzzers drive it with byte strings.
//
// Which host key is accepted: any, once its signature over the exchange hash is good. The mutual
// TLS underneath has verified the node; the signature binds this exchange to the key.
//
// Not thread-safe: one owner calls everything from one thread (the channel's strand).
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "ssh/fields.h"

namespace ssh {

struct TransportSettings {
  // Our identification line, without CR LF.
  std::string clientVersion = "SSH-2.0-darorod";
  // Offered algorithms, preferred first; empty lists mean the built-in defaults (defaultCiphers()
  // puts AES-GCM first where the CPU has AES instructions, chacha20-poly1305 first otherwise).
  std::vector<std::string> kex;
  std::vector<std::string> hostKeys;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  // Our own key exchange after this many bytes either way, or this long after the last.
  uint64_t rekeyBytes = uint64_t{1} << 30;
  std::chrono::seconds rekeyInterval{3600};
  // ... or after this many packets either way under one key. Never more than 2^31: the sequence
  // number (chacha20-poly1305's nonce) must not wrap under one key.
  uint64_t rekeyPackets = uint64_t{1} << 31;
};

std::vector<std::string> defaultCiphers();

struct NegotiatedAlgorithms {
  std::string kex, hostKey, cipherOut, cipherIn, macOut, macIn;
  bool strictKex = false;
};

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // --- The node's bytes.
  // Room for at least `minimum` more bytes of the node's stream; read into it, then commit what
  // arrived. Invalidates the payload nextPayload() gave last.
  std::span<uint8_t> inputSpace(std::size_t minimum = 16 * 1024);
  void commitInput(std::size_t count);

  // The next service-layer payload (its message number in its first byte), or nothing while more
  // input is needed. Transport messages (key exchange, IGNORE, DEBUG, UNIMPLEMENTED, EXT_INFO) are
  // handled inside. The view is valid until the next call of nextPayload() or inputSpace(). An
  // error ends the transport for good: a protocol violation, a packet over the limits, a bad MAC
  // or tag, a host key signature that does not verify, or the node's DISCONNECT (its reason in the
  // text); every later call returns it again.
  common::Result<std::optional<ByteView>> nextPayload();

  // --- Our bytes.
  // Queues one service-layer payload, the concatenation of `parts`. Payloads queued during a key
  // exchange wait, in order, until it is done (RFC 4253 section 7.1).
  void send(std::initializer_list<ByteView> parts);
  // True while payloads wait for a key exchange: a sender of bulk data holds it back then.
  bool holdingPayloads() const;
  // Everything made ready to send, in one buffer; empty when there is nothing. The caller writes
  // it whole, then gives it back with recycle() so that its storage is used again.
  Bytes takeOutput();
  void recycle(Bytes spent);
  bool hasOutput() const;

  // --- Time and state.
  // Starts our own key exchange when rekeyBytes or rekeyInterval has passed since the last one;
  // call it now and then (the keep-alive's timer). It also gives back output room that no round
  // since the last call needed (what a burst grew).
  void tick(Clock::time_point now);
  // Answers the payload nextPayload() gave last with UNIMPLEMENTED and its packet's sequence number
  // (RFC 4253 section 11.4): the service layer does not know its message number. Call it before the
  // next nextPayload(), so that the answers keep the order of the node's packets.
  void unimplemented();
  // Queues a DISCONNECT; nothing is sent after it.
  void disconnect(uint32_t reason, std::string_view description);

  // True once the first key exchange is done: service payloads flow.
  bool ready() const;
  ByteView sessionId() const;
  // The node's server-sig-algs from EXT_INFO (RFC 8308); empty when it sent none.
  const std::vector<std::string>& serverSigAlgs() const;
  const NegotiatedAlgorithms& algorithms() const;
  // The node's identification line, once it has arrived.
  const std::string& serverVersion() const;
  // Key exchanges completed so far, the first included (diagnostics and tests of rekeying).
  uint64_t keyExchanges() const;
  // The reason code of the node's DISCONNECT (RFC 4253 section 11.1), once the transport ended on
  // one; nothing while it runs or when it ended otherwise.
  std::optional<uint32_t> peerDisconnectReason() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ssh
