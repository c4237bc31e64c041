// AES-GCM as OpenSSH frames it (RFC 5647 with OpenSSH's names): the length is authenticated but
// not encrypted, the 12-byte nonce is a 4-byte fixed part and an 8-byte counter that grows by one
// per packet.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "openssl_objects.h"
#include "packet_cipher.h"

namespace ssh {

namespace {

constexpr std::size_t kTag = 16;

// Holds the key schedule and the current nonce of one direction. Per packet the order is
// startPacket(), the length as additional data, the payload, the tag, then nextNonce(); a nonce
// must not serve two packets under one key.
class GcmState {
 public:
  GcmState(const CipherSpec& cipher, const DirectionKeys& keys, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* type = cipher.keySize == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    require(ctx_ ? 1 : 0, "no cipher context");
    // Sets key and direction only; the nonce follows with each packet.
    require(EVP_CipherInit_ex(ctx_.get(), type, nullptr, keys.key.data(), nullptr, encrypt ? 1 : 0),
            "AES-GCM key setup failed");
    std::copy_n(keys.iv.data(), nonce_.size(), nonce_.begin());
  }
  ~GcmState() { OPENSSL_cleanse(nonce_.data(), nonce_.size()); }

  EVP_CIPHER_CTX* startPacket() {
    // Null cipher and key keep those already set, and -1 keeps the direction, so only the nonce
    // changes.
    require(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data(), -1),
            "AES-GCM nonce failed");
    return ctx_.get();
  }
  void nextNonce() {
    // Adds one to the big-endian counter in bytes 4 to 11, carrying while a byte wraps to zero: an
    // ending of 01 ff becomes 02 00. Bytes 0 to 3 stay fixed.
    for (int i = 11; i >= 4; --i)
      if (++nonce_[static_cast<std::size_t>(i)] != 0) break;
  }

 private:
  CipherCtx ctx_;
  std::array<uint8_t, 12> nonce_{};
};

class GcmSealer final : public PacketSealer {
 public:
  GcmSealer(const CipherSpec& cipher, const DirectionKeys& keys) : state_(cipher, keys, true) {}
  PacketFraming framing() const override { return {16, true, kTag}; }

  void seal(uint32_t, std::span<const ByteView> pieces, std::size_t size, uint8_t* out) override {
    EVP_CIPHER_CTX* ctx = state_.startPacket();
    std::size_t at = 0;
    forEachPiece(pieces, 0, [&](const uint8_t* data, std::size_t count) {
      // The part of this piece that lies in the length field: 4 bytes of a 5-byte header piece,
      // none of the pieces after it.
      const std::size_t clear = at < 4 ? std::min<std::size_t>(4 - at, count) : 0;
      int n = 0;
      if (clear > 0) {
        std::copy_n(data, clear, out + at);
        // A null output marks the input as additional data: authenticated, not encrypted. It must
        // all be fed before the first encrypted byte.
        require(EVP_EncryptUpdate(ctx, nullptr, &n, data, static_cast<int>(clear)), "AES-GCM failed");
        at += clear;
      }
      if (count > clear) {
        require(EVP_EncryptUpdate(ctx, out + at, &n, data + clear, static_cast<int>(count - clear)),
                "AES-GCM failed");
        at += static_cast<std::size_t>(n);
      }
    });
    int n = 0;
    // Completes the tag, which can be read only after this call; GCM adds no output bytes here.
    require(EVP_EncryptFinal_ex(ctx, out + at, &n), "AES-GCM failed");
    require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out + size), "AES-GCM tag failed");
    // The peer's opener takes the same step after each packet it accepts, which keeps both nonces
    // equal.
    state_.nextNonce();
  }

 private:
  GcmState state_;
};

class GcmOpener final : public PacketOpener {
 public:
  GcmOpener(const CipherSpec& cipher, const DirectionKeys& keys) : state_(cipher, keys, false) {}
  PacketFraming framing() const override { return {16, true, kTag}; }

  // The length is sent in the clear, so reading it changes neither the buffer nor any state.
  uint32_t packetLength(uint32_t, uint8_t* head) override {
    return (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  }

  bool open(uint32_t, uint8_t* packet, std::size_t size) override {
    EVP_CIPHER_CTX* ctx = state_.startPacket();
    int n = 0;
    if (EVP_DecryptUpdate(ctx, nullptr, &n, packet, 4) != 1) return false;
    // Decrypts in place before the tag has been checked, so after a false return the buffer holds
    // unverified bytes.
    if (EVP_DecryptUpdate(ctx, packet + 4, &n, packet + 4, static_cast<int>(size - 4)) != 1) return false;
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, packet + size) != 1) return false;
    // The tag comparison inside is constant-time.
    if (EVP_DecryptFinal_ex(ctx, packet + size, &n) != 1) return false;
    // Reached only for an accepted packet; a failed one leaves the nonce where it was.
    state_.nextNonce();
    return true;
  }

 private:
  GcmState state_;
};

}  // namespace

std::unique_ptr<PacketSealer> makeGcmSealer(const CipherSpec& cipher, const DirectionKeys& keys) {
  return std::make_unique<GcmSealer>(cipher, keys);
}
std::unique_ptr<PacketOpener> makeGcmOpener(const CipherSpec& cipher, const DirectionKeys& keys) {
  return std::make_unique<GcmOpener>(cipher, keys);
}

}  // namespace ssh
