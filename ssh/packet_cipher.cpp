/*
 * Keeps the tables of supported ciphers and MACs and turns a negotiated name into a sealer or
 * opener. A caller looks up the specs by name, sizes its DirectionKeys from them, and passes both
 * to makeSealer() or makeOpener(), which pick the cipher family. The name lists are built from the
 * same tables, so a name on offer can also be found.
 */
#include "packet_cipher.h"

#include <array>

namespace ssh {

namespace {

// Fields are name, key bytes, IV bytes and AEAD flag. Table order is also the order of
// implementedCiphers().
constexpr std::array kCiphers = {
    CipherSpec{"aes128-gcm@openssh.com", 16, 12, true},
    CipherSpec{"aes256-gcm@openssh.com", 32, 12, true},
    // Two ChaCha20 keys: the payload's and the length's.
    CipherSpec{"chacha20-poly1305@openssh.com", 64, 0, true},
    CipherSpec{"aes256-ctr", 32, 16, false},
    CipherSpec{"aes192-ctr", 24, 16, false},
    CipherSpec{"aes128-ctr", 16, 16, false},
};

constexpr std::array kMacs = {
    MacSpec{"hmac-sha2-256-etm@openssh.com", 32, true},
    MacSpec{"hmac-sha2-512-etm@openssh.com", 64, true},
    MacSpec{"hmac-sha2-256", 32, false},
    MacSpec{"hmac-sha2-512", 64, false},
};

}  // namespace

// The pointer refers to the static table, so it stays valid for the whole program.
const CipherSpec* findCipher(std::string_view name) {
  for (const auto& spec : kCiphers)
    if (spec.name == name) return &spec;
  return nullptr;
}

const MacSpec* findMac(std::string_view name) {
  for (const auto& spec : kMacs)
    if (spec.name == name) return &spec;
  return nullptr;
}

const std::vector<std::string>& implementedCiphers() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& spec : kCiphers) out.emplace_back(spec.name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& implementedMacs() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& spec : kMacs) out.emplace_back(spec.name);
    return out;
  }();
  return names;
}

std::unique_ptr<PacketSealer> makeSealer(const CipherSpec& cipher, const MacSpec* mac,
                                         const DirectionKeys& keys) {
  // Tested before the AEAD flag: this spec sets it too and would otherwise end up in AES-GCM.
  if (cipher.name == "chacha20-poly1305@openssh.com") return makeChachaSealer(keys);
  if (cipher.aead) return makeGcmSealer(cipher, keys);
  // A cipher without its own authentication is refused with null when no MAC is given.
  return mac ? makeCtrSealer(cipher, *mac, keys) : nullptr;
}

std::unique_ptr<PacketOpener> makeOpener(const CipherSpec& cipher, const MacSpec* mac,
                                         const DirectionKeys& keys) {
  if (cipher.name == "chacha20-poly1305@openssh.com") return makeChachaOpener(keys);
  if (cipher.aead) return makeGcmOpener(cipher, keys);
  return mac ? makeCtrOpener(cipher, *mac, keys) : nullptr;
}

}  // namespace ssh
