#pragma once
// Client credentials and TLS client settings for the per-channel TLS tunnel.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace credentials {

using common::Error;
using common::Result;

// RAII owners for OpenSSL objects.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A parsed client certificate: the chain (leaf first) and the private key matching the leaf.
struct ClientCertificate {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

// The loaded client credentials of one tunnel. `reload` swaps `cached` whole, so a dial on any
// thread sees either the old or the new credentials, never a half-built value; a dial keeps the
// value it took for as long as it holds the pointer.
class certificate {
 public:
  explicit certificate(std::string keystore) : keystore_(std::move(keystore)) {}
  Error reload();
  std::shared_ptr<const ClientCertificate> getCertificate() const {
    std::lock_guard<std::mutex> lock(cachedMutex_);
    return cached_;
  }

 private:
  std::string keystore_;
  // A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal
  // lock with relaxed order after a load, which the thread sanitizer reports as a race.
  mutable std::mutex cachedMutex_;
  std::shared_ptr<const ClientCertificate> cached_;
};

// Reads the key store (PEM, DER certificates, PKCS #7, PKCS #12, JKS or JCEKS; every password is
// the empty one) and loads its key pair: "unable to guess format for input stream" for an unknown
// container, else the key pair's error (no certificate, no key, key not matching the leaf).
Result<std::shared_ptr<certificate>> buildCertificate(std::string keystore);

// TLS client settings shared read-only by every dial of a tunnel: trust anchors from the CA bundle
// only, TLS 1.2..1.3, the fixed TLS 1.2 suites, groups X25519 and P-256, no ALPN, no resumption.
// Each dial makes its own SSL object and attaches the client certificate to it, never to the context.
struct TlsConfig {
  SslCtxPtr ctx;
};

// Every PEM "CERTIFICATE" block parsed into a store; "unable to read certificates from CA bundle"
// when none could be added.
Result<std::vector<X509Ptr>> caBundle(std::string_view bytes);
Result<std::shared_ptr<const TlsConfig>> buildConfig(std::string_view caBundleBytes);

// Prepares one dial's SSL object, made with SSL_new(config.ctx) and not yet connected:
// - attaches `cert` (leaf, chain and key) to this SSL object only, so concurrent dials and a reload
//   never touch shared state;
// - makes the handshake verify the node's certificate for `host`: as an IP address when `host` is
//   an IPv4 or IPv6 literal (no brackets), else as a DNS name (wildcards only as a whole leftmost
//   label, the subject's common name is not consulted);
// - sends `host` as the server name (SNI) when it is a host name, never for an IP literal.
// An empty `host` is an error: the node's certificate could not be checked against anything.
Error prepareClientSsl(SSL* ssl, const ClientCertificate& cert, const std::string& host);

// The TLS 1.2 suites in the order they are offered (IANA names as OpenSSL spells them).
inline constexpr std::string_view kTls12CipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace credentials
