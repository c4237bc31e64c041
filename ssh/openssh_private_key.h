#pragma once
// OpenSSH's own private key format ("openssh-key-v1", OpenSSH's PROTOCOL.key), unencrypted, one
// Ed25519, ECDSA or RSA key. Every length is bounded by the input and by the key type before
// anything is allocated; the public key in the header must be the private key's own.
#include "common/error.h"
#include "public_key_blob.h"
#include "ssh/fields.h"

namespace ssh {

// The most this parser reads: a 16384-bit RSA key takes under 10 KiB.
constexpr std::size_t kOpenSshKeyMaximumBytes = 64 * 1024;

// `binary` is the base64-decoded body of an "OPENSSH PRIVATE KEY" PEM block. Errors never quote
// the input.
common::Result<Pkey> parseOpenSshPrivateKey(ByteView binary);

}  // namespace ssh
