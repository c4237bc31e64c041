// chacha20-poly1305@openssh.com (OpenSSH's PROTOCOL.chacha20poly1305): of the 64 key bytes the
// first 32 encrypt the payload and give each packet's Poly1305 key, the last 32 encrypt only the
// length. The nonce is the sequence number; the Poly1305 tag covers the encrypted length and
// payload.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "openssl_objects.h"
#include "packet_cipher.h"

namespace ssh {

namespace {

constexpr std::size_t kTag = 16;

// OpenSSL's ChaCha20 takes a 16-byte IV: a 32-bit little-endian block counter and a 96-bit nonce.
// OpenSSH's is the original ChaCha20 (64-bit counter, 64-bit nonce): counter 0, then the sequence
// number big-endian in the last eight bytes.
std::array<uint8_t, 16> nonceFor(uint32_t sequence) {
  std::array<uint8_t, 16> iv{};
  for (int i = 0; i < 4; ++i)
    iv[static_cast<std::size_t>(15 - i)] = static_cast<uint8_t>(sequence >> (8 * i));
  return iv;
}

EVP_MAC* poly1305() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

class ChachaState {
 public:
  explicit ChachaState(const DirectionKeys& keys)
      : main_(EVP_CIPHER_CTX_new()), header_(EVP_CIPHER_CTX_new()), mac_(EVP_MAC_CTX_new(poly1305())) {
    require(main_ && header_ && mac_ ? 1 : 0, "no ChaCha20 context");
    require(EVP_EncryptInit_ex(main_.get(), EVP_chacha20(), nullptr, keys.key.data(), nullptr),
            "ChaCha20 key setup failed");
    require(EVP_EncryptInit_ex(header_.get(), EVP_chacha20(), nullptr, keys.key.data() + 32, nullptr),
            "ChaCha20 key setup failed");
  }

  // Decrypts (or encrypts: the same) the four length bytes.
  void cryptLength(uint32_t sequence, const uint8_t* in, uint8_t* out) {
    const auto iv = nonceFor(sequence);
    int n = 0;
    require(EVP_EncryptInit_ex(header_.get(), nullptr, nullptr, nullptr, iv.data()), "ChaCha20 failed");
    require(EVP_EncryptUpdate(header_.get(), out, &n, in, 4), "ChaCha20 failed");
  }

  // Starts the payload's key stream: its first block gives the Poly1305 key, and the stream is
  // left at block 1, where the payload's encryption starts.
  void startPayload(uint32_t sequence) {
    const auto iv = nonceFor(sequence);
    std::array<uint8_t, 64> block{};
    int n = 0;
    require(EVP_EncryptInit_ex(main_.get(), nullptr, nullptr, nullptr, iv.data()), "ChaCha20 failed");
    require(EVP_EncryptUpdate(main_.get(), block.data(), &n, block.data(), 64), "ChaCha20 failed");
    require(EVP_MAC_init(mac_.get(), block.data(), 32, nullptr), "Poly1305 failed");
    OPENSSL_cleanse(block.data(), block.size());
  }
  void crypt(const uint8_t* in, uint8_t* out, std::size_t count) {
    int n = 0;
    require(EVP_EncryptUpdate(main_.get(), out, &n, in, static_cast<int>(count)), "ChaCha20 failed");
  }
  void tag(const uint8_t* data, std::size_t size, uint8_t* out) {
    std::size_t n = 0;
    require(EVP_MAC_update(mac_.get(), data, size), "Poly1305 failed");
    require(EVP_MAC_final(mac_.get(), out, &n, kTag), "Poly1305 failed");
  }

 private:
  CipherCtx main_, header_;
  MacCtx mac_;
};

class ChachaSealer final : public PacketSealer {
 public:
  explicit ChachaSealer(const DirectionKeys& keys) : state_(keys) {}
  PacketFraming framing() const override { return {8, true, kTag}; }

  void seal(uint32_t sequence, std::span<const ByteView> pieces, std::size_t size, uint8_t* out) override {
    std::array<uint8_t, 4> length{};
    std::size_t have = 0;
    forEachPiece(pieces, 0, [&](const uint8_t* data, std::size_t count) {
      while (have < 4 && count > 0) {
        length[have++] = *data++;
        --count;
      }
    });
    state_.cryptLength(sequence, length.data(), out);
    state_.startPayload(sequence);
    std::size_t at = 4;
    forEachPiece(pieces, 4, [&](const uint8_t* data, std::size_t count) {
      state_.crypt(data, out + at, count);
      at += count;
    });
    state_.tag(out, size, out + size);
  }

 private:
  ChachaState state_;
};

class ChachaOpener final : public PacketOpener {
 public:
  explicit ChachaOpener(const DirectionKeys& keys) : state_(keys) {}
  PacketFraming framing() const override { return {8, true, kTag}; }

  // The length is decrypted into a copy: the tag covers the encrypted bytes.
  uint32_t packetLength(uint32_t sequence, uint8_t* head) override {
    std::array<uint8_t, 4> plain{};
    state_.cryptLength(sequence, head, plain.data());
    return (uint32_t{plain[0]} << 24) | (uint32_t{plain[1]} << 16) | (uint32_t{plain[2]} << 8) | plain[3];
  }

  bool open(uint32_t sequence, uint8_t* packet, std::size_t size) override {
    state_.startPayload(sequence);
    std::array<uint8_t, kTag> expected{};
    state_.tag(packet, size, expected.data());
    if (CRYPTO_memcmp(expected.data(), packet + size, kTag) != 0) return false;
    state_.cryptLength(sequence, packet, packet);
    state_.crypt(packet + 4, packet + 4, size - 4);
    return true;
  }

 private:
  ChachaState state_;
};

}  // namespace

std::unique_ptr<PacketSealer> makeChachaSealer(const DirectionKeys& keys) {
  return std::make_unique<ChachaSealer>(keys);
}
std::unique_ptr<PacketOpener> makeChachaOpener(const DirectionKeys& keys) {
  return std::make_unique<ChachaOpener>(keys);
}

}  // namespace ssh
