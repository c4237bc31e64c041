/*
 * Checks an SSH signature over some data against a public key blob. The key is parsed first, then
 * the algorithm has to fit both the key and the name inside the signature, and only then is the
 * signature brought into the form OpenSSL expects and verified. An empty error means the signature
 * holds.
 */
#include "ssh/public_key.h"

#include <algorithm>
#include <memory>

#include "public_key_blob.h"
#include "signature_format.h"

namespace ssh {

namespace {

constexpr std::size_t kEd25519SignatureBytes = 64;

// A null digest is for Ed25519, which hashes the data itself.
common::Error verifyWith(EVP_PKEY* key, const EVP_MD* digest, ByteView signature, ByteView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest ? EVP_MD_get0_name(digest) : nullptr,
                                      nullptr, nullptr, key, nullptr) != 1)
    return common::makeError("signature check could not start");
  // OpenSSL returns 0 for a mismatch and a negative value for other failures, so anything but 1 is
  // refused.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1)
    return common::makeError("signature does not verify");
  return {};
}

}  // namespace

common::Error verifySignature(std::string_view algorithm, ByteView publicKeyBlob, ByteView signatureBlob,
                              ByteView data) {
  auto key = parsePublicKeyBlob(publicKeyBlob);
  if (!key) return key.error();
  if (!algorithmFitsKey(algorithm, key->kind, key->keyType))
    return common::errorf("signature algorithm {} does not fit a {} key", algorithm, key->keyType);

  FieldReader in(signatureBlob);
  const auto signedWith = in.text();
  const auto signature = in.string();
  if (!in.atEnd()) return common::makeError("malformed signature");
  // The signature names its own algorithm, which must not replace the one agreed on.
  if (signedWith != algorithm)
    return common::errorf("signature made with another algorithm than {}", algorithm);

  switch (key->kind) {
    case KeyKind::ed25519:
      if (signature.size() != kEd25519SignatureBytes)
        return common::makeError("malformed ssh-ed25519 signature");
      return verifyWith(key->key.get(), nullptr, signature, data);
    case KeyKind::ecdsa: {
      // SSH carries r and s as two integers, OpenSSL wants them in a DER sequence.
      const auto der = ecdsaSshToDer(signature, key->curve->fieldBytes);
      if (!der) return common::errorf("malformed {} signature", algorithm);
      return verifyWith(key->key.get(), key->curve->digest(), *der, data);
    }
    case KeyKind::rsa: {
      // Some signers drop the leading zero bytes of the signature; like OpenSSH, take a shorter one
      // padded back to the modulus's length, never a longer one.
      const auto modulusBytes = static_cast<std::size_t>(EVP_PKEY_get_size(key->key.get()));
      if (signature.empty() || signature.size() > modulusBytes)
        return common::errorf("malformed {} signature", algorithm);
      // For a 2048-bit key the modulus has 256 bytes, so a signature of 255 gets one zero in
      // front.
      Bytes padded(modulusBytes - signature.size(), 0);
      padded.insert(padded.end(), signature.begin(), signature.end());
      return verifyWith(key->key.get(), rsaDigest(algorithm), padded, data);
    }
  }
  return common::makeError("unsupported public key type");
}

}  // namespace ssh
