#pragma once
// The key agreements of the key exchange methods: X25519 (RFC 8731), ECDH on the NIST curves
// (RFC 5656) and finite-field Diffie-Hellman on the RFC 3526 groups (RFC 8268). Each makes our
// ephemeral key and turns the node's public value into the shared secret.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "secret_bytes.h"
#include "ssh/fields.h"

namespace ssh {

constexpr uint8_t kMsgKexEcdhInit = 30;   // also SSH_MSG_KEXDH_INIT
constexpr uint8_t kMsgKexEcdhReply = 31;  // also SSH_MSG_KEXDH_REPLY

class KeyAgreement {
 public:
  virtual ~KeyAgreement() = default;
  // Our public value: an elliptic curve point (sent as a string) or e (sent as an mpint).
  virtual ByteView clientValue() const = 0;
  // The shared secret as an unsigned big-endian number (written as an mpint wherever it is hashed).
  virtual common::Result<SecretBytes> agree(ByteView serverValue) = 0;
};

struct KexMethod {
  std::string_view name;
  const EVP_MD* (*hash)();
  // Diffie-Hellman sends its values as mpints, the curves as strings.
  bool valuesAreMpints;
  std::unique_ptr<KeyAgreement> (*start)();
};

const KexMethod* findKexMethod(std::string_view name);
const std::vector<std::string>& implementedKexMethods();
const std::vector<std::string>& defaultKexMethods();

// X25519 with a given private key instead of a fresh one: for known-answer tests only.
std::unique_ptr<KeyAgreement> x25519WithPrivateKey(ByteView privateKey);

// One hash of the method's function over `data`.
Bytes hashOf(const EVP_MD* md, ByteView data);

}  // namespace ssh
