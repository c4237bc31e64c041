#pragma once
// OpenSSL objects of the SSH core held by RAII, and the one way keys are built from parameters.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <stdexcept>

namespace ssh {

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* object) const { Free(object); }
};

// OpenSSL clears a key's private parts when it frees it.
using Pkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
// Private values sit in the params' secure part, which freeing clears.
using Params = std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM, OSSL_PARAM_free>>;
// Cleared when freed: numbers may be private.
using Bn = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, OpenSslFree<BN_CTX, BN_CTX_free>>;
// The transport keeps one of each per direction for the life of its keys.
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, OpenSslFree<EVP_MAC_CTX, EVP_MAC_CTX_free>>;

// OpenSSL failing on a context it accepted before is a broken library, not a peer's fault.
inline void require(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

// A key of OpenSSL type `type` ("EC", "RSA") from the parameters in `build`; `selection` is
// EVP_PKEY_PUBLIC_KEY or EVP_PKEY_KEYPAIR. Null when OpenSSL refuses them.
inline Pkey keyFromParams(const char* type, OSSL_PARAM_BLD* build, int selection) {
  Params params(OSSL_PARAM_BLD_to_param(build));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return nullptr;
  return Pkey(key);
}

}  // namespace ssh
