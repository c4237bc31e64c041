#pragma once
// Re-encodes an Ed25519 key as an unencrypted OpenSSH private key, the one form of Ed25519 key that
// libssh 0.10 both imports and signs with correctly.
#include <array>
#include <cstdint>
#include <string>

namespace ssh {

std::string ed25519ToOpenSsh(const std::array<uint8_t, 32>& privateSeed,
                             const std::array<uint8_t, 32>& publicKey);

}  // namespace ssh
