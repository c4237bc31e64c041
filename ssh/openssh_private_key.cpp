#include "openssh_private_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace ssh {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kEd25519SeedBytes = 32;
constexpr std::size_t kEd25519PublicBytes = 32;
// An mpint of a modulus of kRsaMaximumBits, with its sign byte.
constexpr std::size_t kRsaMaximumBytes = kRsaMaximumBits / 8 + 1;

// Private values live in OpenSSL's secure heap where it has one, and are cleared when freed.
Bn secretBn(ByteView magnitude) {
  Bn bn(BN_secure_new());
  if (bn && !BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), bn.get())) return nullptr;
  return bn;
}

common::Error broken() {
  return common::makeError("malformed OpenSSH private key");
}

common::Result<Pkey> ed25519Key(FieldReader& in) {
  const auto publicKey = in.string();
  const auto secret = in.string();  // seed, then the public key again
  if (!in.ok() || publicKey.size() != kEd25519PublicBytes ||
      secret.size() != kEd25519SeedBytes + kEd25519PublicBytes ||
      !std::equal(publicKey.begin(), publicKey.end(), secret.begin() + kEd25519SeedBytes))
    return broken();
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, secret.data(), kEd25519SeedBytes));
  if (!key) return broken();
  return key;
}

common::Result<Pkey> ecdsaKey(const EcdsaCurve& curve, FieldReader& in) {
  const auto identifier = in.text();
  const auto point = in.string();
  const auto scalar = in.mpint();
  if (!in.ok() || identifier != curve.identifier || point.size() != 1 + 2 * curve.fieldBytes ||
      point[0] != 0x04 || scalar.empty() || scalar.size() > curve.fieldBytes)
    return broken();
  const Bn d = secretBn(scalar);
  ParamBuild bld(OSSL_PARAM_BLD_new());
  if (!d || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
    return common::makeError("out of memory");
  auto key = keyFromParams("EC", bld.get(), EVP_PKEY_KEYPAIR);
  if (!key) return broken();
  // The point must be the scalar's: one multiplication.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return broken();
  return key;
}

// Whether a * b = 1 modulo (m - 1), or modulo m itself when `minusOne` is false.
bool inverseModulo(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx, bool minusOne = true) {
  const Bn modulus(BN_dup(m)), product(BN_secure_new());
  if (!modulus || !product || (minusOne && BN_sub_word(modulus.get(), 1) != 1) || BN_is_zero(modulus.get()) ||
      BN_mod_mul(product.get(), a, b, modulus.get(), ctx) != 1)
    return false;
  return BN_is_one(product.get());
}

common::Result<Pkey> rsaKey(FieldReader& in) {
  ByteView parts[6];  // n, e, d, iqmp, p, q as OpenSSH writes them
  for (auto& part : parts) {
    part = in.mpint();
    if (part.empty() || part.size() > kRsaMaximumBytes) in.fail();
  }
  if (!in.ok()) return broken();
  const Bn n = secretBn(parts[0]), e = secretBn(parts[1]), d = secretBn(parts[2]), iqmp = secretBn(parts[3]),
           p = secretBn(parts[4]), q = secretBn(parts[5]);
  const Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), scratch(BN_secure_new()), product(BN_new());
  BnCtx ctx(BN_CTX_secure_new());
  if (!n || !e || !d || !iqmp || !p || !q || !dmp1 || !dmq1 || !scratch || !product || !ctx)
    return common::makeError("out of memory");
  // OpenSSH leaves out the CRT exponents; OpenSSL's signer wants them. p and q must make n.
  if (BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 || BN_cmp(product.get(), n.get()) != 0 ||
      BN_is_one(p.get()) || BN_is_one(q.get()) || BN_sub(scratch.get(), p.get(), BN_value_one()) != 1 ||
      BN_mod(dmp1.get(), d.get(), scratch.get(), ctx.get()) != 1 ||
      BN_sub(scratch.get(), q.get(), BN_value_one()) != 1 ||
      BN_mod(dmq1.get(), d.get(), scratch.get(), ctx.get()) != 1)
    return broken();
  // A damaged d or iqmp would only show as signatures the node refuses; these take a few modular
  // multiplications (a full check of the key would test p and q for primality).
  if (!inverseModulo(e.get(), dmp1.get(), p.get(), ctx.get()) ||
      !inverseModulo(e.get(), dmq1.get(), q.get(), ctx.get()) ||
      !inverseModulo(iqmp.get(), q.get(), p.get(), ctx.get(), false))
    return broken();
  ParamBuild bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1)
    return common::makeError("out of memory");
  auto key = keyFromParams("RSA", bld.get(), EVP_PKEY_KEYPAIR);
  if (!key) return broken();
  return key;
}

}  // namespace

common::Result<Pkey> parseOpenSshPrivateKey(ByteView binary) {
  if (binary.size() > kOpenSshKeyMaximumBytes) return common::makeError("OpenSSH private key too large");
  FieldReader in(binary);
  if (asText(in.raw(kMagic.size())) != kMagic) return common::makeError("not an OpenSSH private key");
  const auto cipher = in.text();
  const auto kdf = in.text();
  const auto kdfOptions = in.string();
  const auto keyCount = in.uint32();
  const auto publicBlob = in.string();
  const auto privateSection = in.string();
  if (!in.atEnd()) return broken();
  if (cipher != "none" || kdf != "none" || !kdfOptions.empty())
    return common::makeError("OpenSSH private key is encrypted");
  if (keyCount != 1) return common::makeError("OpenSSH private key file must hold one key");

  FieldReader secret(privateSection);
  const auto check1 = secret.uint32();
  const auto check2 = secret.uint32();
  const auto type = secret.text();
  if (!secret.ok() || check1 != check2) return broken();
  common::Result<Pkey> key = broken();
  if (type == "ssh-ed25519") {
    key = ed25519Key(secret);
  } else if (type == "ssh-rsa") {
    key = rsaKey(secret);
  } else if (const auto* curve = curveForKeyType(type)) {
    key = ecdsaKey(*curve, secret);
  } else {
    return common::makeError("OpenSSH private key of a type SSH here does not use");
  }
  if (!key) return key;
  (void)secret.string();  // comment
  // Padding 1, 2, 3, ... up to the cipher's block.
  const auto padding = secret.rest();
  if (!secret.ok() || padding.size() > 255) return broken();
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (padding[i] != i + 1) return broken();
  }
  const auto described = describeKey(key->get());
  if (!described) return described.error();
  if (!std::equal(described->blob.begin(), described->blob.end(), publicBlob.begin(), publicBlob.end()))
    return common::makeError("OpenSSH private key does not match its public key");
  return key;
}

}  // namespace ssh
