#pragma once
// How SSH writes the signatures OpenSSL makes: ECDSA's (r, s) as two mpints where OpenSSL has DER
// (RFC 5656 section 3.1.2), and which digest each RSA signature algorithm names (RFC 8332).
#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "public_key_blob.h"
#include "ssh/fields.h"

namespace ssh {

// SHA-256 or SHA-512 for rsa-sha2-256/512; null for every other name (the SHA-1 "ssh-rsa" too).
const EVP_MD* rsaDigest(std::string_view algorithm);

// The signature algorithms a key of this kind makes.
bool algorithmFitsKey(std::string_view algorithm, KeyKind kind, std::string_view keyType);

// DER ECDSA-Sig-Value to the SSH signature's inner blob (mpint r, mpint s); nothing if malformed.
std::optional<Bytes> ecdsaDerToSsh(ByteView der);
// The reverse, for OpenSSL's verifier: the inner blob must hold exactly two positive mpints of at
// most `fieldBytes` each.
std::optional<Bytes> ecdsaSshToDer(ByteView sshSignature, std::size_t fieldBytes);

}  // namespace ssh
