/*
 * Runs the client side of the SSH transport without doing any I/O. Received bytes are put in
 * through inputSpace() and commitInput(), nextPayload() turns them into service payloads, and
 * takeOutput() hands over the bytes to send. The public methods work on one State, whose handle()
 * deals with key exchange and housekeeping messages itself and passes on the rest. A key exchange
 * runs through sendKexInit(), onKexInit(), onKexReply() and onNewKeys(), during part of which
 * send() queues payloads instead of writing them. The first failure is kept and ends the
 * connection.
 */
#include "ssh/transport.h"

#include <algorithm>

#include "cpu_features.h"
#include "identification.h"
#include "kex_init.h"
#include "kex_methods.h"
#include "key_derivation.h"
#include "packet_codec.h"
#include "printable_text.h"
#include "ssh/public_key.h"
#include "transport_messages.h"

namespace ssh {

namespace {

// The most packets a direction carries under one key: the sequence number (the nonce of
// chacha20-poly1305) must not wrap under the same key.
constexpr uint64_t kMaxRekeyPackets = uint64_t{1} << 31;
// Bounds on what EXT_INFO may make us keep.
constexpr std::size_t kMaxServerSigAlgs = 64;

}  // namespace

// Both lists hold the same six ciphers; only the place of chacha20-poly1305 differs. Order matters
// because in SSH the first cipher of the client's list that the server also offers is chosen. The
// static makes the CPU test run once per process.
std::vector<std::string> defaultCiphers() {
  static const bool aes = cpuHasAesInstructions();
  if (aes)
    return {"aes128-gcm@openssh.com",
            "aes256-gcm@openssh.com",
            "chacha20-poly1305@openssh.com",
            "aes256-ctr",
            "aes192-ctr",
            "aes128-ctr"};
  return {"chacha20-poly1305@openssh.com",
          "aes128-gcm@openssh.com",
          "aes256-gcm@openssh.com",
          "aes256-ctr",
          "aes192-ctr",
          "aes128-ctr"};
}

// Everything the connection remembers between calls. Its methods write into output but never send,
// and they trust the order that handle() enforces.
struct Transport::State {
  explicit State(TransportSettings s) : settings(std::move(s)) {}

  TransportSettings settings;
  PacketReader reader;
  PacketWriter writer;
  // Our bytes: output[0, outputUsed) is to be sent; what lies beyond is spent output kept as room.
  Bytes output, spare;
  std::size_t outputUsed = 0;
  // The largest round taken since the last tick.
  std::size_t largestRound = 0;

  // A burst (a bulk transfer) grows the output buffers to megabytes. When every round since the
  // last tick was much smaller than them, the burst is over and that room goes, rather than staying
  // with the session for its life; during a burst it stays, so the rounds do not grow it again.
  void releaseIdleRoom() {
    constexpr std::size_t kKeptRoom = 256 * 1024;
    // With a largest round of 100 KiB, keep is max(256, 400) = 400 KiB, so a 4 MiB buffer left by
    // a burst is dropped. With a largest round of 2 MiB it is 8 MiB and the same buffer stays.
    const std::size_t keep = std::max(kKeptRoom, 4 * largestRound);
    if (spare.capacity() > keep) spare = Bytes();
    // Output may still hold unsent bytes, so it goes only when none are pending; spare never holds
    // any.
    if (outputUsed == 0 && output.capacity() > keep) output = Bytes();
    largestRound = 0;
  }
  common::Error failure;
  bool disconnectSent = false;
  std::optional<uint32_t> peerDisconnectReason;

  IdentificationReader identification;
  std::string clientVersion, serverVersion;
  bool versionSeen = false;

  // The key exchange under way: both KEXINIT payloads go into the exchange hash.
  KexInit ourInit;
  Bytes ourInitPayload, theirInitPayload;
  bool kexInProgress = false;  // our KEXINIT sent, their NEWKEYS not yet in
  bool theirInitSeen = false;  // their KEXINIT in, their NEWKEYS not yet
  bool replySeen = false;      // keys derived, our NEWKEYS sent
  // Set when the node guessed the key exchange method wrongly: its next message numbered 30 to 49
  // belongs to that guess and is dropped.
  bool ignoreGuess = false;
  bool firstKexDone = false;
  uint64_t keyExchanges = 0;
  const KexMethod* method = nullptr;
  std::unique_ptr<KeyAgreement> agreement;
  std::unique_ptr<PacketOpener> nextOpener;
  NegotiatedAlgorithms algorithms;
  Bytes sessionId;
  // Whole payloads given to send() while holding() was true, in the order they came.
  std::vector<Bytes> held;
  std::vector<std::string> serverSigAlgs;

  std::optional<Clock::time_point> lastKexTime;
  bool kexFinishedSinceTick = false;

  // The single way out for packets, silent once a disconnect was sent. It does not look at
  // holding(), so the key exchange's own messages pass while send() queues the service layer's.
  void writePacket(std::initializer_list<ByteView> parts) {
    if (disconnectSent) return;
    writer.write(std::span(parts.begin(), parts.size()), output, outputUsed);
  }

  // Only the first failure is recorded and reported to the node; later calls return that same
  // error. Before the node's version line is in, no disconnect packet is written.
  common::Error fail(common::Error error, uint32_t reason = kDisconnectProtocolError) {
    if (!failure) {
      failure = error;
      // The node learns why, in general terms; the details stay in our error.
      if (versionSeen)
        sendDisconnect(reason, reason == kDisconnectMacError ? "corrupt packet" : "protocol error");
    }
    return failure;
  }

  void sendDisconnect(uint32_t reason, std::string_view description) {
    if (disconnectSent) return;
    Bytes payload;
    FieldWriter w(payload);
    w.byte(kMsgDisconnect);
    w.uint32(reason);
    w.string(description);
    w.string(std::string_view());
    writePacket({payload});
    // Set after the write, since writePacket() drops everything once this is true.
    disconnectSent = true;
  }

  // Keeps the exact bytes sent, because onKexReply() hashes them. From here send() queues its
  // payloads.
  void sendKexInit() {
    ourInit = clientKexInit(settings, !firstKexDone);
    ourInitPayload = buildKexInit(ourInit);
    writePacket({ourInitPayload});
    kexInProgress = true;
  }

  // True from our KEXINIT to our NEWKEYS. After that the new sealer is in place, so payloads may
  // leave even though the node's NEWKEYS is still to come and kexInProgress stays true.
  bool holding() const { return kexInProgress && !replySeen; }

  // Starts a new exchange when either direction reaches its limit of bytes or packets. A larger
  // packet setting is cut down: 2^40 becomes 2^31.
  void maybeRekey() {
    if (!firstKexDone || kexInProgress || failure || disconnectSent) return;
    const auto& out = writer.count();
    const auto& in = reader.count();
    const uint64_t packets = std::min(settings.rekeyPackets, kMaxRekeyPackets);
    if (out.bytes >= settings.rekeyBytes || in.bytes >= settings.rekeyBytes || out.packets >= packets ||
        in.packets >= packets)
      sendKexInit();
  }

  // Handles the node's KEXINIT, whether it answers ours or opens a rekey, and sends our half of
  // the key agreement.
  common::Error onKexInit(ByteView payload) {
    if (theirInitSeen) return fail(common::makeError("the node sent a second KEXINIT during a key exchange"));
    auto theirs = parseKexInit(payload);
    if (!theirs) return fail(theirs.error());
    if (!firstKexDone) {
      const bool strict =
          std::find(theirs->kex.begin(), theirs->kex.end(), kStrictKexServer) != theirs->kex.end();
      // Packets that came before this one were handled while strictKex was still false, so
      // handle() let some of them through. The sequence number reveals them here: anything but 0
      // means the KEXINIT was not first.
      if (strict && reader.lastSequence() != 0)
        return fail(common::makeError(
            "the node's KEXINIT was not its first packet, which strict key exchange forbids"));
    }
    // The node opened this exchange. Our own KEXINIT must exist before negotiate(), which compares
    // the two.
    if (!kexInProgress) sendKexInit();
    auto chosen = negotiate(ourInit, *theirs);
    if (!chosen) return fail(chosen.error(), kDisconnectKeyExchangeFailed);
    // Strict key exchange is agreed once, in the first exchange, and holds for the connection.
    const bool strict = firstKexDone ? algorithms.strictKex : chosen->strictKex;
    algorithms = std::move(*chosen);
    algorithms.strictKex = strict;
    // Copied because the reply that needs these bytes for the hash comes in a later packet.
    theirInitPayload.assign(payload.begin(), payload.end());
    theirInitSeen = true;
    ignoreGuess = serverGuessWrong(*theirs, algorithms);
    method = findKexMethod(algorithms.kex);
    agreement = method->start();
    Bytes init;
    FieldWriter w(init);
    w.byte(kMsgKexEcdhInit);
    if (method->valuesAreMpints) {
      w.mpint(agreement->clientValue());
    } else {
      w.string(agreement->clientValue());
    }
    writePacket({init});
    return {};
  }

  // Checks the node's signature over the exchange hash, derives the keys of both directions and
  // switches our sending side. handle() calls it only after onKexInit() and once per exchange, so
  // method and agreement are set.
  common::Error onKexReply(ByteView payload) {
    FieldReader r(payload.subspan(1));
    const ByteView hostKey = r.string();
    const ByteView serverValue = method->valuesAreMpints ? r.mpint() : r.string();
    const ByteView signature = r.string();
    if (!r.atEnd()) return fail(common::makeError("the node's key exchange reply is malformed"));
    auto secret = agreement->agree(serverValue);
    if (!secret) return fail(secret.error(), kDisconnectKeyExchangeFailed);
    const SecretBytes encodedSecret = encodeSharedSecret(secret->view());

    SecretBytes hashInput;
    hashInput.bytes().reserve(clientVersion.size() + serverVersion.size() + ourInitPayload.size() +
                              theirInitPayload.size() + hostKey.size() + 2 * agreement->clientValue().size() +
                              serverValue.size() + encodedSecret.size() + 64);
    // Both sides must hash the same fields in the same order and encoding, or the signature check
    // below fails. The versions go in without their line ending.
    FieldWriter h(hashInput.bytes());
    h.string(std::string_view(clientVersion));
    h.string(std::string_view(serverVersion));
    h.string(ourInitPayload);
    h.string(theirInitPayload);
    h.string(hostKey);
    if (method->valuesAreMpints) {
      h.mpint(agreement->clientValue());
      h.mpint(serverValue);
    } else {
      h.string(agreement->clientValue());
      h.string(serverValue);
    }
    h.raw(encodedSecret.view());
    const Bytes exchangeHash = hashOf(method->hash(), hashInput.view());

    FieldReader signatureFields(signature);
    const std::string_view signatureAlgorithm = signatureFields.text();
    // The name inside the signature has to be the negotiated one; a signature made with another
    // algorithm is refused even if it would verify.
    if (!signatureFields.ok() || signatureAlgorithm != algorithms.hostKey)
      return fail(common::errorf("the node signed the key exchange with {} instead of the agreed {}",
                                 printableText(signatureAlgorithm, 40), algorithms.hostKey),
                  kDisconnectKeyExchangeFailed);
    if (auto bad = verifySignature(algorithms.hostKey, hostKey, signature, exchangeHash))
      return fail(common::errorf("the node's host key signature over the key exchange does not verify: {}",
                                 bad.message()),
                  kDisconnectKeyExchangeFailed);
    // The first exchange hash names the session for its whole life. Rekeys make a new hash but go
    // on deriving keys with this identifier.
    if (sessionId.empty()) sessionId = exchangeHash;

    const CipherSpec& cipherOut = *findCipher(algorithms.cipherOut);
    const CipherSpec& cipherIn = *findCipher(algorithms.cipherIn);
    // An AEAD cipher authenticates its own packets, so no MAC is looked up and macKey stays empty.
    const MacSpec* macOut = cipherOut.aead ? nullptr : findMac(algorithms.macOut);
    const MacSpec* macIn = cipherIn.aead ? nullptr : findMac(algorithms.macIn);
    // RFC 4253 tells the derived values apart by a letter. Starting from 'A' (client to server)
    // the IV gets A, the key C and the MAC key E; starting from 'B' they get B, D and F.
    auto keys = [&](const CipherSpec& cipher, const MacSpec* mac, char first) {
      DirectionKeys k;
      const EVP_MD* md = method->hash();
      k.iv = deriveKey(md, encodedSecret.view(), exchangeHash, first, sessionId, cipher.ivSize);
      k.key = deriveKey(md, encodedSecret.view(), exchangeHash, static_cast<char>(first + 2), sessionId,
                        cipher.keySize);
      if (mac)
        k.macKey = deriveKey(md, encodedSecret.view(), exchangeHash, static_cast<char>(first + 4), sessionId,
                             mac->keySize);
      return k;
    };
    const DirectionKeys keysOut = keys(cipherOut, macOut, 'A');
    const DirectionKeys keysIn = keys(cipherIn, macIn, 'B');
    // Only prepared here: the node's packets stay under the old keys until its NEWKEYS, when
    // onNewKeys() installs this opener.
    nextOpener = makeOpener(cipherIn, macIn, keysIn);
    agreement.reset();

    const uint8_t newKeys = kMsgNewKeys;
    // NEWKEYS itself still goes under the old keys, so it is written before the sealer changes.
    // The sequence reset and the held payloads must come after the change.
    writePacket({ByteView(&newKeys, 1)});
    writer.setSealer(makeSealer(cipherOut, macOut, keysOut));
    if (algorithms.strictKex) writer.resetSequence();
    replySeen = true;
    for (const auto& payloadHeld : held) writePacket({payloadHeld});
    held.clear();
    return {};
  }

  // Switches the receiving side and closes the exchange. Without the replySeen check there would
  // be no opener to install.
  common::Error onNewKeys() {
    if (!replySeen) return fail(common::makeError("the node sent NEWKEYS before its key exchange reply"));
    reader.setOpener(std::move(nextOpener));
    if (algorithms.strictKex) reader.resetSequence();
    kexInProgress = theirInitSeen = replySeen = false;
    theirInitPayload.clear();
    firstKexDone = true;
    ++keyExchanges;
    kexFinishedSinceTick = true;
    return {};
  }

  void onExtInfo(ByteView payload) {
    FieldReader r(payload.subspan(1));
    const uint32_t count = r.uint32();
    // The count is the node's claim; the loop also stops at the first field that cannot be read.
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      const std::string_view name = r.text();
      const std::string_view value = r.text();
      if (!r.ok() || name != "server-sig-algs") continue;
      serverSigAlgs.clear();
      // Splits at commas and skips empty names: "a,,b" gives "a" and "b". A start equal to the
      // size is still visited once, adds nothing and ends the loop.
      for (std::size_t start = 0; start <= value.size() && serverSigAlgs.size() < kMaxServerSigAlgs;) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) serverSigAlgs.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    }
  }

  // Names the packet by the reader's last sequence number, so it must be called before another
  // packet is read.
  void sendUnimplemented() {
    Bytes payload;
    FieldWriter w(payload);
    w.byte(kMsgUnimplemented);
    w.uint32(reader.lastSequence());
    writePacket({payload});
  }

  // What one of the node's packets means: a payload for the service layer, nothing (handled
  // here), or the end.
  common::Result<bool> handle(ByteView payload) {
    const uint8_t type = payload[0];
    if (type == kMsgDisconnect) {
      FieldReader r(payload.subspan(1));
      const uint32_t reason = r.uint32();
      const std::string_view description = r.text();
      // Set directly rather than through fail(), which would write a disconnect in answer to the
      // node's.
      failure =
          common::errorf("the node disconnected: \"{}\" (reason {})", printableText(description), reason);
      peerDisconnectReason = reason;
      disconnectSent = true;  // nothing more to say to it
      return failure;
    }
    if (type == kMsgKexInit) {
      if (auto error = onKexInit(payload)) return error;
      return false;
    }
    if (type == kMsgNewKeys) {
      if (payload.size() != 1) return fail(common::makeError("the node's NEWKEYS is malformed"));
      if (auto error = onNewKeys()) return error;
      return false;
    }
    // The numbers 30 to 49 belong to the key exchange method in use, so their meaning depends on
    // what was negotiated.
    if (type >= 30 && type <= 49) {
      if (ignoreGuess) {
        ignoreGuess = false;
        return false;
      }
      const bool replyDue = theirInitSeen && !replySeen;
      if (replyDue && type == kMsgKexEcdhReply) {
        if (auto error = onKexReply(payload)) return error;
        return false;
      }
      if (replyDue || type == kMsgKexEcdhReply || (algorithms.strictKex && !firstKexDone))
        return fail(common::errorf("the node sent key exchange message {} out of turn", type));
      // A number of a method we do not run: unknown to us, as OpenSSH answers it.
      sendUnimplemented();
      return false;
    }
    // Under strict key exchange even ignore and debug messages are fatal here, so this test stands
    // before the line that skips them.
    if (algorithms.strictKex && !firstKexDone)
      return fail(
          common::errorf("the node sent message {} during the initial key exchange, which strict key "
                         "exchange forbids",
                         type));
    if (type == kMsgIgnore || type == kMsgDebug || type == kMsgUnimplemented) return false;
    // Service messages during a rekey are taken, as OpenSSH takes them: RFC 4253 section 7.1 asks
    // the sender to hold them back, but asyncssh sends its answers right after its own KEXINIT, and
    // they are still protected by the keys in use.
    if (type == kMsgExtInfo) {
      onExtInfo(payload);
      return false;
    }
    if (type == kMsgServiceRequest || type == kMsgServiceAccept || type >= kFirstServiceMessage) {
      if (!firstKexDone)
        return fail(common::errorf("the node sent message {} before the key exchange", type));
      return true;
    }
    sendUnimplemented();
    return false;
  }
};

Transport::Transport(TransportSettings settings) : state_(std::make_unique<State>(std::move(settings))) {
  State& s = *state_;
  s.clientVersion = s.settings.clientVersion;
  s.output.insert(s.output.end(), s.clientVersion.begin(), s.clientVersion.end());
  s.output.push_back('\r');
  s.output.push_back('\n');
  // The version line is written raw, outside the packet format. outputUsed must cover it before
  // sendKexInit(), which appends its packet at that offset.
  s.outputUsed = s.output.size();
  // Our KEXINIT goes with our version: the node's KEXINIT then needs no round trip of its own.
  s.sendKexInit();
}

Transport::~Transport() = default;

std::span<uint8_t> Transport::inputSpace(std::size_t minimum) {
  return state_->reader.space(minimum);
}

void Transport::commitInput(std::size_t count) {
  state_->reader.commit(count);
}

// Returns the next service payload, or an empty optional when more input is needed. Messages
// handled internally are passed over in the loop, so callers repeat the call until it comes back
// empty.
common::Result<std::optional<ByteView>> Transport::nextPayload() {
  State& s = *state_;
  if (s.failure) return s.failure;
  if (!s.versionSeen) {
    std::size_t consumed = 0;
    auto version = s.identification.read(s.reader.unread(), consumed);
    // Only the bytes of the identification stage are consumed; packets that arrived right behind
    // it stay in the reader for the loop below.
    s.reader.consume(consumed);
    if (!version) return s.fail(version.error());
    if (!version->has_value()) return std::optional<ByteView>();
    s.serverVersion = std::move(**version);
    s.versionSeen = true;
  }
  while (true) {
    auto packet = s.reader.next();
    if (!packet) {
      // The disconnect reason hangs on the wording of the reader's error: without "integrity" in
      // the text, a corrupt packet is reported as a protocol error.
      const bool integrity = packet.error().message().find("integrity") != std::string::npos;
      return s.fail(packet.error(), integrity ? kDisconnectMacError : kDisconnectProtocolError);
    }
    if (!packet->has_value()) return std::optional<ByteView>();
    const ByteView payload = **packet;
    auto deliver = s.handle(payload);
    if (!deliver) return deliver.error();
    s.maybeRekey();
    if (*deliver) return std::optional<ByteView>(payload);
  }
}

// After a failure or a disconnect the payload is dropped silently. The packet that reaches a rekey
// limit still goes under the old keys, and the KEXINIT follows it.
void Transport::send(std::initializer_list<ByteView> parts) {
  State& s = *state_;
  if (s.failure || s.disconnectSent) return;
  if (s.holding()) {
    Bytes payload;
    // The parts are joined into a copy, as the caller's views need not outlive this call.
    for (const auto& part : parts) payload.insert(payload.end(), part.begin(), part.end());
    s.held.push_back(std::move(payload));
    return;
  }
  s.writePacket(parts);
  s.maybeRekey();
}

bool Transport::holdingPayloads() const {
  return state_->holding();
}

Bytes Transport::takeOutput() {
  State& s = *state_;
  s.largestRound = std::max(s.largestRound, s.outputUsed);
  // Cuts off the spent bytes beyond outputUsed, which must not be sent again. The spare buffer
  // then takes over as output, with its old size as room to overwrite.
  s.output.resize(s.outputUsed);
  Bytes out = std::move(s.output);
  s.output = std::move(s.spare);
  s.spare = Bytes();
  s.outputUsed = 0;
  return out;
}

void Transport::recycle(Bytes spent) {
  State& s = *state_;
  // Kept at its size, not cleared: the next round's packets overwrite it instead of growing (and
  // zeroing) it again.
  if (spent.capacity() > s.spare.capacity()) s.spare = std::move(spent);
}

// Tests outputUsed because output.size() also counts spent bytes.
bool Transport::hasOutput() const {
  return state_->outputUsed > 0;
}

void Transport::tick(Clock::time_point now) {
  State& s = *state_;
  s.releaseIdleRoom();
  // The first tick starts the clock, and a finished exchange restarts it at the next tick, so
  // lastKexTime has a value when it is read below.
  if (s.kexFinishedSinceTick || !s.lastKexTime) {
    s.lastKexTime = now;
    s.kexFinishedSinceTick = false;
  }
  if (s.firstKexDone && !s.kexInProgress && !s.failure && !s.disconnectSent &&
      now - *s.lastKexTime >= s.settings.rekeyInterval) {
    s.sendKexInit();
    return;
  }
  s.maybeRekey();
}

void Transport::unimplemented() {
  state_->sendUnimplemented();
}

// Records no failure: sending stops, but nextPayload() can go on reading what the node still
// sends.
void Transport::disconnect(uint32_t reason, std::string_view description) {
  state_->sendDisconnect(reason, description);
}

// Stays true during a rekey, when payloads are accepted and may be held.
bool Transport::ready() const {
  return state_->firstKexDone && !state_->failure;
}

ByteView Transport::sessionId() const {
  return state_->sessionId;
}

const std::vector<std::string>& Transport::serverSigAlgs() const {
  return state_->serverSigAlgs;
}

const NegotiatedAlgorithms& Transport::algorithms() const {
  return state_->algorithms;
}

uint64_t Transport::keyExchanges() const {
  return state_->keyExchanges;
}

std::optional<uint32_t> Transport::peerDisconnectReason() const {
  return state_->peerDisconnectReason;
}

const std::string& Transport::serverVersion() const {
  return state_->serverVersion;
}

}  // namespace ssh
