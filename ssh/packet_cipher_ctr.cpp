// AES-CTR with HMAC-SHA2 (RFC 4344, RFC 6668), in both of its forms: the MAC over the sequence
// number and the plain packet (RFC 4253 section 6.4), or OpenSSH's encrypt-then-MAC, where the
// length stays clear and the MAC covers it and the encrypted rest.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

#include "openssl_objects.h"
#include "packet_cipher.h"

namespace ssh {

namespace {

constexpr std::size_t kBlock = 16;

// Fetched once and kept for the life of the process; each CtrState makes its own context from it.
EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Cipher and MAC state of one direction. The IV is set only in the constructor and the counter
// runs on from packet to packet, so each encrypted byte must pass through crypt() exactly once and
// in stream order. The MAC, by contrast, starts afresh for each packet.
class CtrState {
 public:
  CtrState(const CipherSpec& cipher, const MacSpec& mac, const DirectionKeys& keys)
      : cipher_(EVP_CIPHER_CTX_new()),
        mac_(EVP_MAC_CTX_new(hmac())),
        tagSize_(mac.keySize),
        etm_(mac.encryptThenMac) {
    require(cipher_ && mac_ ? 1 : 0, "no AES-CTR context");
    // Any key size other than 16 or 24 selects AES-256, so the spec must come from the cipher
    // table.
    const EVP_CIPHER* type = cipher.keySize == 16   ? EVP_aes_128_ctr()
                             : cipher.keySize == 24 ? EVP_aes_192_ctr()
                                                    : EVP_aes_256_ctr();
    require(EVP_EncryptInit_ex(cipher_.get(), type, nullptr, keys.key.data(), keys.iv.data()),
            "AES-CTR key setup failed");
    char digest[16] = "SHA256";
    // The digest follows from the MAC key size: 64 means SHA512, anything else keeps SHA256. Seven
    // characters are copied to include the terminating zero, as the parameter's size of 0 makes
    // OpenSSL measure the string itself.
    if (mac.keySize == 64) std::copy_n("SHA512", 7, digest);
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    require(EVP_MAC_init(mac_.get(), keys.macKey.data(), keys.macKey.size(), params),
            "HMAC key setup failed");
  }

  PacketFraming framing() const { return {kBlock, etm_, tagSize_}; }
  bool etm() const { return etm_; }

  void crypt(const uint8_t* in, uint8_t* out, std::size_t count) {
    int n = 0;
    require(EVP_EncryptUpdate(cipher_.get(), out, &n, in, static_cast<int>(count)), "AES-CTR failed");
  }
  // The same key for every packet: OpenSSL keeps it from the first init.
  void startMac(uint32_t sequence) {
    require(EVP_MAC_init(mac_.get(), nullptr, 0, nullptr), "HMAC failed");
    // The sequence number goes into the MAC big-endian ahead of the packet but is never sent, so
    // both sides must count alike. Number 258 is fed as the bytes 0, 0, 1, 2.
    const uint8_t seq[4] = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                            static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
    mac(seq, 4);
  }
  void mac(const uint8_t* data, std::size_t count) {
    require(EVP_MAC_update(mac_.get(), data, count), "HMAC failed");
  }
  void finishMac(uint8_t* out) {
    std::size_t n = 0;
    // The tag is as long as the MAC key, and `out` must have room for all of it.
    require(EVP_MAC_final(mac_.get(), out, &n, tagSize_), "HMAC failed");
  }
  std::size_t tagSize() const { return tagSize_; }

 private:
  CipherCtx cipher_;
  MacCtx mac_;
  std::size_t tagSize_;
  bool etm_;
};

class CtrSealer final : public PacketSealer {
 public:
  CtrSealer(const CipherSpec& cipher, const MacSpec& mac, const DirectionKeys& keys)
      : state_(cipher, mac, keys) {}
  PacketFraming framing() const override { return state_.framing(); }

  void seal(uint32_t sequence, std::span<const ByteView> pieces, std::size_t size, uint8_t* out) override {
    state_.startMac(sequence);
    std::size_t at = 0;
    if (state_.etm()) {
      forEachPiece(pieces, 0, [&](const uint8_t* data, std::size_t count) {
        // How much of this piece still belongs to the clear length field. For a first piece of 5
        // bytes, 4 are copied and 1 is encrypted; for later pieces `at` is past 4 and everything
        // is encrypted.
        const std::size_t clear = at < 4 ? std::min<std::size_t>(4 - at, count) : 0;
        std::copy_n(data, clear, out + at);
        state_.crypt(data + clear, out + at + clear, count - clear);
        at += count;
      });
      // Runs after the loop because the MAC covers the output: the clear length and the encrypted
      // rest.
      state_.mac(out, size);
    } else {
      forEachPiece(pieces, 0, [&](const uint8_t* data, std::size_t count) {
        // Here the MAC takes the plain bytes, while the same piece is encrypted into `out`.
        state_.mac(data, count);
        state_.crypt(data, out + at, count);
        at += count;
      });
    }
    state_.finishMac(out + size);
  }

 private:
  CtrState state_;
};

class CtrOpener final : public PacketOpener {
 public:
  CtrOpener(const CipherSpec& cipher, const MacSpec& mac, const DirectionKeys& keys)
      : state_(cipher, mac, keys) {}
  PacketFraming framing() const override { return state_.framing(); }
  // Without encrypt-then-MAC the length is itself encrypted, and a whole first block is decrypted
  // to reach it.
  std::size_t headSize() const override { return state_.etm() ? 4 : kBlock; }

  uint32_t packetLength(uint32_t, uint8_t* head) override {
    // This moves the key stream on by 16 bytes and overwrites the head, so it may run only once
    // per packet. PacketReader remembers the length for that reason.
    if (!state_.etm()) state_.crypt(head, head, kBlock);
    return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  }

  bool open(uint32_t sequence, uint8_t* packet, std::size_t size) override {
    // Large enough for the longest tag, the 64 bytes of HMAC-SHA2-512.
    std::array<uint8_t, 64> expected{};
    state_.startMac(sequence);
    if (state_.etm()) {
      state_.mac(packet, size);
      state_.finishMac(expected.data());
      // The comparison takes the same time wherever the tags differ. On a mismatch nothing has
      // been decrypted yet.
      if (CRYPTO_memcmp(expected.data(), packet + size, state_.tagSize()) != 0) return false;
      state_.crypt(packet + 4, packet + 4, size - 4);
      return true;
    }
    // The first block was decrypted to read the length.
    state_.crypt(packet + kBlock, packet + kBlock, size - kBlock);
    // This MAC covers the plain text, so decryption has to come first. `size` counts the block
    // packetLength() decrypted, and must be at least 16 for the subtraction above.
    state_.mac(packet, size);
    state_.finishMac(expected.data());
    return CRYPTO_memcmp(expected.data(), packet + size, state_.tagSize()) == 0;
  }

 private:
  CtrState state_;
};

}  // namespace

std::unique_ptr<PacketSealer> makeCtrSealer(const CipherSpec& cipher, const MacSpec& mac,
                                            const DirectionKeys& keys) {
  return std::make_unique<CtrSealer>(cipher, mac, keys);
}
std::unique_ptr<PacketOpener> makeCtrOpener(const CipherSpec& cipher, const MacSpec& mac,
                                            const DirectionKeys& keys) {
  return std::make_unique<CtrOpener>(cipher, mac, keys);
}

}  // namespace ssh
