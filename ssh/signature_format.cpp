#include "signature_format.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <memory>

namespace ssh {

namespace {

struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SigFree>;

Bytes fromBn(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

}  // namespace

const EVP_MD* rsaDigest(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256") return EVP_sha256();
  if (algorithm == "rsa-sha2-512") return EVP_sha512();
  return nullptr;
}

bool algorithmFitsKey(std::string_view algorithm, KeyKind kind, std::string_view keyType) {
  if (kind == KeyKind::rsa) return rsaDigest(algorithm) != nullptr;
  return algorithm == keyType;
}

std::optional<Bytes> ecdsaDerToSsh(ByteView der) {
  const unsigned char* cursor = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!sig || cursor != der.data() + der.size()) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes out;
  FieldWriter writer(out);
  writer.mpint(fromBn(r));
  writer.mpint(fromBn(s));
  return out;
}

std::optional<Bytes> ecdsaSshToDer(ByteView sshSignature, std::size_t fieldBytes) {
  FieldReader in(sshSignature);
  const auto r = in.mpint();
  const auto s = in.mpint();
  if (!in.atEnd() || r.empty() || s.empty() || r.size() > fieldBytes || s.size() > fieldBytes)
    return std::nullopt;
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* bnR = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bnS = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  if (!sig || !bnR || !bnS || ECDSA_SIG_set0(sig.get(), bnR, bnS) != 1) {
    BN_free(bnR);
    BN_free(bnS);
    return std::nullopt;
  }
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::nullopt;
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &cursor) != length) return std::nullopt;
  return der;
}

}  // namespace ssh
