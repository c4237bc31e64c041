#include "kex_methods.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>

#include "openssl_objects.h"

namespace ssh {

namespace {

common::Result<SecretBytes> derive(EVP_PKEY* ours, EVP_PKEY* theirs) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours, nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1)
    return common::makeError("the node's key exchange value is not a valid public key");
  SecretBytes secret(size);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1)
    return common::makeError("the node's key exchange value gives no shared secret");
  secret.bytes().resize(size);
  return secret;
}

class X25519Agreement final : public KeyAgreement {
 public:
  X25519Agreement() : X25519Agreement(Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"))) {}
  explicit X25519Agreement(Pkey key) : key_(std::move(key)) {
    std::size_t size = public_.size();
    require(key_ && EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &size) == 1 ? 1 : 0,
            "X25519 key generation failed");
  }
  ByteView clientValue() const override { return public_; }
  common::Result<SecretBytes> agree(ByteView serverValue) override {
    if (serverValue.size() != 32) return common::makeError("the node's X25519 public key is not 32 bytes");
    Pkey theirs(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, serverValue.data(), serverValue.size()));
    if (!theirs) return common::makeError("the node's X25519 public key is invalid");
    auto secret = derive(key_.get(), theirs.get());
    if (!secret) return secret;
    // A low-order point gives all zeros (RFC 7748 section 6.1): no secret at all.
    const std::array<uint8_t, 32> zeros{};
    if (secret->size() != 32 || CRYPTO_memcmp(secret->data(), zeros.data(), 32) == 0)
      return common::makeError("the node's X25519 public key gives an all-zero secret");
    return secret;
  }

 private:
  Pkey key_;
  std::array<uint8_t, 32> public_{};
};

class EcdhAgreement final : public KeyAgreement {
 public:
  explicit EcdhAgreement(const char* curve) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)) {
    require(key_ ? 1 : 0, "ECDH key generation failed");
    unsigned char* encoded = nullptr;
    const std::size_t size = EVP_PKEY_get1_encoded_public_key(key_.get(), &encoded);
    require(size > 0 ? 1 : 0, "ECDH key generation failed");
    public_.assign(encoded, encoded + size);
    OPENSSL_free(encoded);
  }
  ByteView clientValue() const override { return public_; }
  common::Result<SecretBytes> agree(ByteView serverValue) override {
    // RFC 5656 section 4: uncompressed points only.
    if (serverValue.size() != public_.size() || serverValue.empty() || serverValue[0] != 0x04)
      return common::makeError("the node's ECDH public key is not an uncompressed point of the curve");
    Pkey theirs(EVP_PKEY_new());
    if (!theirs || EVP_PKEY_copy_parameters(theirs.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(theirs.get(), serverValue.data(), serverValue.size()) != 1)
      return common::makeError("the node's ECDH public key is not on the curve");
    return derive(key_.get(), theirs.get());
  }

 private:
  Pkey key_;
  Bytes public_;
};

// Our exponent: twice the bits of the strongest key derived from it, as RFC 8268 section 4 asks.
class DhAgreement final : public KeyAgreement {
 public:
  DhAgreement(BIGNUM* (*prime)(BIGNUM*), int exponentBits)
      : prime_(prime(nullptr)), x_(BN_secure_new()), ctx_(BN_CTX_secure_new()) {
    Bn g(BN_new()), e(BN_new());
    require(prime_ && x_ && ctx_ && g && e ? 1 : 0, "Diffie-Hellman setup failed");
    require(BN_set_word(g.get(), 2), "Diffie-Hellman setup failed");
    require(BN_priv_rand(x_.get(), exponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), "no random exponent");
    BN_set_flags(x_.get(), BN_FLG_CONSTTIME);
    require(BN_mod_exp_mont_consttime(e.get(), g.get(), x_.get(), prime_.get(), ctx_.get(), nullptr),
            "Diffie-Hellman failed");
    public_.resize(static_cast<std::size_t>(BN_num_bytes(e.get())));
    BN_bn2bin(e.get(), public_.data());
  }
  ByteView clientValue() const override { return public_; }
  common::Result<SecretBytes> agree(ByteView serverValue) override {
    Bn f(BN_bin2bn(serverValue.data(), static_cast<int>(serverValue.size()), nullptr));
    Bn top(BN_dup(prime_.get())), k(BN_secure_new());
    require(f && top && k && BN_sub_word(top.get(), 1) ? 1 : 0, "Diffie-Hellman failed");
    // 1 < f < p-1 (RFC 4253 section 8): anything else leaks our exponent or fixes the secret.
    if (BN_cmp(f.get(), BN_value_one()) <= 0 || BN_cmp(f.get(), top.get()) >= 0)
      return common::makeError("the node's Diffie-Hellman value is out of range");
    require(BN_mod_exp_mont_consttime(k.get(), f.get(), x_.get(), prime_.get(), ctx_.get(), nullptr),
            "Diffie-Hellman failed");
    SecretBytes secret(static_cast<std::size_t>(BN_num_bytes(k.get())));
    BN_bn2bin(k.get(), secret.data());
    return secret;
  }

 private:
  Bn prime_, x_;
  BnCtx ctx_;
  Bytes public_;
};

const std::array kMethods = {
    KexMethod{"curve25519-sha256", EVP_sha256, false,
              []() -> std::unique_ptr<KeyAgreement> { return std::make_unique<X25519Agreement>(); }},
    KexMethod{"curve25519-sha256@libssh.org", EVP_sha256, false,
              []() -> std::unique_ptr<KeyAgreement> { return std::make_unique<X25519Agreement>(); }},
    KexMethod{"ecdh-sha2-nistp256", EVP_sha256, false,
              []() -> std::unique_ptr<KeyAgreement> { return std::make_unique<EcdhAgreement>("P-256"); }},
    KexMethod{"ecdh-sha2-nistp384", EVP_sha384, false,
              []() -> std::unique_ptr<KeyAgreement> { return std::make_unique<EcdhAgreement>("P-384"); }},
    KexMethod{"ecdh-sha2-nistp521", EVP_sha512, false,
              []() -> std::unique_ptr<KeyAgreement> { return std::make_unique<EcdhAgreement>("P-521"); }},
    KexMethod{"diffie-hellman-group16-sha512", EVP_sha512, true,
              []() -> std::unique_ptr<KeyAgreement> {
                return std::make_unique<DhAgreement>(BN_get_rfc3526_prime_4096, 512);
              }},
    KexMethod{"diffie-hellman-group14-sha256", EVP_sha256, true,
              []() -> std::unique_ptr<KeyAgreement> {
                return std::make_unique<DhAgreement>(BN_get_rfc3526_prime_2048, 512);
              }},
};

}  // namespace

std::unique_ptr<KeyAgreement> x25519WithPrivateKey(ByteView privateKey) {
  return std::make_unique<X25519Agreement>(
      Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size())));
}

const KexMethod* findKexMethod(std::string_view name) {
  for (const auto& method : kMethods)
    if (method.name == name) return &method;
  return nullptr;
}

const std::vector<std::string>& implementedKexMethods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& method : kMethods) out.emplace_back(method.name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& defaultKexMethods() {
  return implementedKexMethods();
}

Bytes hashOf(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr), "hash failed");
  out.resize(size);
  return out;
}

}  // namespace ssh
