#pragma once
// Owners of OpenSSL's objects, so that every path frees them.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace ssh {

struct OpenSslFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, OpenSslFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using PKey = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree>;
using BigNum = std::unique_ptr<BIGNUM, OpenSslFree>;
using BnCtx = std::unique_ptr<BN_CTX, OpenSslFree>;

// OpenSSL failing on a context it accepted before is a broken library, not a peer's fault.
inline void require(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

}  // namespace ssh
