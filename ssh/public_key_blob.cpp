/*
 * Converts public keys between SSH's wire format and OpenSSL. parsePublicKeyBlob reads the type
 * name and hands the same reader to the parser for that type, which checks the remaining fields
 * before it builds a key. describeKey goes the other way, from an OpenSSL key to its type, curve
 * and blob. Both directions share the curve table and the RSA size limits, so keys outside them
 * are refused either way.
 */
#include "public_key_blob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <array>

namespace ssh {

namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kRsa = "ssh-rsa";
constexpr std::size_t kEd25519KeyBytes = 32;

// Ties each SSH name to OpenSSL's group name, its numeric id, the field size and the digest. 521
// bits need 66 bytes, as 65 hold only 520. Parsed keys keep pointers into this table, so it must
// live as long as the program.
const std::array<EcdsaCurve, 3> kCurves = {{
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", NID_X9_62_prime256v1, 32, EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", NID_secp384r1, 48, EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", NID_secp521r1, 66, EVP_sha512},
}};

// Null if OpenSSL cannot allocate the number; callers check.
Bn toBn(ByteView magnitude) {
  return Bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

// Zero has no bytes in this form and gives an empty result.
Bytes fromBn(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// The type name has already been read. The atEnd check, here and in the other parsers, refuses
// both missing fields and bytes left over.
common::Result<PublicKey> ed25519Key(FieldReader& in) {
  const auto point = in.string();
  if (!in.atEnd() || point.size() != kEd25519KeyBytes) return common::makeError("malformed ssh-ed25519 key");
  Pkey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, point.data(), point.size()));
  if (!key) return common::makeError("unusable ssh-ed25519 key");
  return PublicKey{KeyKind::ed25519, kEd25519, nullptr, std::move(key)};
}

common::Result<PublicKey> ecdsaKey(const EcdsaCurve& curve, FieldReader& in) {
  const auto identifier = in.text();
  const auto point = in.string();
  if (!in.atEnd()) return common::errorf("malformed {} key", curve.keyType);
  // The blob names its curve twice, in the key type and in this field, and the two have to agree.
  if (identifier != curve.identifier) return common::errorf("{} key names another curve", curve.keyType);
  // Uncompressed points only, as OpenSSH writes them.
  if (point.size() != 1 + 2 * curve.fieldBytes || point[0] != 0x04)
    return common::errorf("malformed {} key point", curve.keyType);
  ParamBuild bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return common::makeError("out of memory");
  auto key = keyFromParams("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!key) return common::errorf("unusable {} key", curve.keyType);
  // A point off the curve (or at infinity) gives away the signer's choice of nonce; refuse it.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    return common::errorf("invalid {} key point", curve.keyType);
  return PublicKey{KeyKind::ecdsa, curve.keyType, &curve, std::move(key)};
}

// The exponent comes before the modulus on the wire. The size limits are checked before OpenSSL
// gets the numbers, which bounds the cost of using an oversized key.
common::Result<PublicKey> rsaKey(FieldReader& in) {
  const auto e = in.mpint();
  const auto n = in.mpint();
  if (!in.atEnd() || e.empty() || n.empty() || e.size() > n.size())
    return common::makeError("malformed ssh-rsa key");
  const int bits = magnitudeBits(n);
  if (bits < kRsaMinimumBits) return common::errorf("ssh-rsa key of {} bits is too small", bits);
  if (bits > kRsaMaximumBits) return common::errorf("ssh-rsa key of {} bits is too large", bits);
  const auto bnE = toBn(e);
  const auto bnN = toBn(n);
  ParamBuild bld(OSSL_PARAM_BLD_new());
  if (!bnE || !bnN || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1)
    return common::makeError("out of memory");
  auto key = keyFromParams("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!key) return common::makeError("unusable ssh-rsa key");
  return PublicKey{KeyKind::rsa, kRsa, nullptr, std::move(key)};
}

const EcdsaCurve* curveOfKey(EVP_PKEY* key) {
  std::array<char, 64> name{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &length) != 1)
    return nullptr;
  // OpenSSL may report a group as "prime256v1" or as "P-256"; the second lookup covers the NIST
  // form.
  int nid = OBJ_sn2nid(name.data());
  if (nid == NID_undef) nid = EC_curve_nist2nid(name.data());
  for (const auto& curve : kCurves) {
    if (curve.nid == nid) return &curve;
  }
  return nullptr;
}

// Empty if the key has no such parameter. The call allocates the number, and bn takes ownership to
// free it.
Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  const Bn bn(raw);
  return fromBn(bn.get());
}

}  // namespace

// Counts the bits of a big-endian number without leading zero bytes, which would be counted as
// eight bits each beyond the first. For 01 00 01 it is 2 * 8 + 1 = 17.
int magnitudeBits(ByteView magnitude) {
  if (magnitude.empty()) return 0;
  int top = 0;
  for (unsigned b = magnitude[0]; b != 0; b >>= 1) ++top;
  return static_cast<int>(magnitude.size() - 1) * 8 + top;
}

const EcdsaCurve* curveForKeyType(std::string_view keyType) {
  for (const auto& curve : kCurves) {
    if (curve.keyType == keyType) return &curve;
  }
  return nullptr;
}

// An unknown type is refused with a message of its own, apart from a blob too damaged to read a
// type from.
common::Result<PublicKey> parsePublicKeyBlob(ByteView blob) {
  FieldReader in(blob);
  const auto type = in.text();
  if (!in.ok()) return common::makeError("malformed public key");
  if (type == kEd25519) return ed25519Key(in);
  if (type == kRsa) return rsaKey(in);
  if (const auto* curve = curveForKeyType(type)) return ecdsaKey(*curve, in);
  return common::makeError("unsupported public key type");
}

// Builds the blob in the field order the parsers above read. The key is not purely an input: for
// EC its point format setting is changed.
common::Result<KeyDescription> describeKey(EVP_PKEY* key) {
  KeyDescription out;
  FieldWriter blob(out.blob);
  if (EVP_PKEY_is_a(key, "ED25519")) {
    std::array<uint8_t, kEd25519KeyBytes> point{};
    std::size_t length = point.size();
    if (EVP_PKEY_get_raw_public_key(key, point.data(), &length) != 1 || length != point.size())
      return common::makeError("unusable Ed25519 key");
    out.kind = KeyKind::ed25519;
    out.keyType = kEd25519;
    blob.string(out.keyType);
    blob.string(ByteView(point));
    return out;
  }
  if (EVP_PKEY_is_a(key, "EC")) {
    const auto* curve = curveOfKey(key);
    if (!curve) return common::makeError("EC key on a curve SSH does not use");
    // The point as SSH writes it, whatever form the key was read in.
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1)
      return common::makeError("unusable EC key");
    Bytes point(1 + 2 * curve->fieldBytes);
    std::size_t length = 0;
    // The point is checked for length and its 04 byte again, so a key that still gives another
    // form is refused and not written out.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != point.size() || point[0] != 0x04)
      return common::makeError("unusable EC key");
    out.kind = KeyKind::ecdsa;
    out.keyType = curve->keyType;
    out.curve = curve;
    blob.string(out.keyType);
    blob.string(curve->identifier);
    blob.string(ByteView(point));
    return out;
  }
  // RSA-PSS keys are of another type in OpenSSL and cannot make SSH's PKCS #1 v1.5 signatures.
  if (EVP_PKEY_is_a(key, "RSA")) {
    const auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
    const auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
    const int bits = magnitudeBits(n);
    // A missing modulus counts as 0 bits and fails the lower limit.
    if (e.empty() || bits < kRsaMinimumBits || bits > kRsaMaximumBits)
      return common::errorf("RSA key of {} bits is outside {} to {}", bits, kRsaMinimumBits, kRsaMaximumBits);
    out.kind = KeyKind::rsa;
    out.keyType = kRsa;
    blob.string(out.keyType);
    blob.mpint(e);
    blob.mpint(n);
    return out;
  }
  return common::makeError("key type SSH does not use");
}

}  // namespace ssh
