#pragma once
// Public key blobs (RFC 4253 section 6.6, RFC 5656 section 3.1, RFC 8709 section 4) to and from
// OpenSSL keys, shared by the host key check and the user key. Every length is checked before
// anything is allocated, and keys that OpenSSH would refuse (RSA under 1024 bits, points off the
// curve) are refused here too.
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "common/error.h"
#include "openssl_objects.h"
#include "ssh/fields.h"

namespace ssh {

// OpenSSH's bounds on RSA moduli (SSH_RSA_MINIMUM_MODULUS_SIZE and its largest bignum).
constexpr int kRsaMinimumBits = 1024;
constexpr int kRsaMaximumBits = 16384;

enum class KeyKind { ed25519, ecdsa, rsa };

struct EcdsaCurve {
  std::string_view keyType;     // "ecdsa-sha2-nistp256"
  std::string_view identifier;  // "nistp256", repeated inside the blob
  const char* groupName;        // OpenSSL's name of the curve
  int nid;
  std::size_t fieldBytes;  // of a coordinate, and the most an r or s may have
  const EVP_MD* (*digest)();
};
const EcdsaCurve* curveForKeyType(std::string_view keyType);

struct PublicKey {
  KeyKind kind;
  std::string_view keyType;           // static text: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  const EcdsaCurve* curve = nullptr;  // ECDSA only
  Pkey key;
};

// The key of a whole blob: no trailing bytes.
common::Result<PublicKey> parsePublicKeyBlob(ByteView blob);

// The blob of an OpenSSL key's public half, with the kind and curve found; an error for key types
// and sizes SSH does not take.
struct KeyDescription {
  KeyKind kind;
  std::string_view keyType;
  const EcdsaCurve* curve = nullptr;
  Bytes blob;
};
common::Result<KeyDescription> describeKey(EVP_PKEY* key);

// Bits of an unsigned big-endian magnitude without leading zeros.
int magnitudeBits(ByteView magnitude);

}  // namespace ssh
