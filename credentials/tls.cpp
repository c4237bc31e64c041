// TLS client settings shared by every dial of a tunnel, and the per-dial preparation of an SSL
// object with the client certificate and the node's expected name.
#include "credentials/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "credentials/keystore.h"
#include "tls_openssl.h"

namespace credentials {
namespace {

struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Empties the thread's OpenSSL error queue into the message. With nothing queued the text ends in
// "failed", as in "tls: setting the node name: failed".
Error tlsError(std::string_view what) {
  return common::errorf("tls: {}: {}", what, ossl::takeError("failed"));
}

bool isIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

Result<X509StorePtr> trustStore(std::string_view caBundleBytes) {
  auto roots = caBundle(caBundleBytes);
  if (!roots.ok()) return roots.error();
  X509StorePtr store(X509_STORE_new());
  if (!store) return tlsError("creating the trust store");
  // The store takes its own reference to each certificate, so `roots` can free its owners on
  // return.
  for (const auto& root : roots.value()) {
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) ERR_clear_error();  // a duplicate is harmless
  }
  // Any certificate of the bundle is an anchor, also an intermediate one: the node's chain only
  // has to reach the bundle, not a self-signed root behind it.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

// Tolerant by design of the loop: blocks of another type, blocks with headers and certificates
// that don't parse are passed over, and the call fails only when none is left.
Result<std::vector<X509Ptr>> caBundle(std::string_view bytes) {
  std::vector<X509Ptr> roots;
  for (const auto& block : readPemBlocks(bytes, PemReading::caBundle)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    const unsigned char* cursor = ossl::bytesOf(block.bytes);
    X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(block.bytes.size())));
    if (cert) roots.push_back(std::move(cert));
  }
  // Skipped certificates leave parse errors queued; without this a later takeError() on the thread
  // would report one of them for an unrelated failure.
  ERR_clear_error();
  if (roots.empty()) return common::Error("unable to read certificates from CA bundle");
  return roots;
}

Result<std::shared_ptr<const TlsConfig>> buildConfig(std::string_view caBundleBytes) {
  auto store = trustStore(caBundleBytes);
  if (!store.ok()) return store.error();

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return tlsError("creating the TLS context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return tlsError("setting the protocol versions");
  }
  // Governs TLS 1.2 only; the 1.3 suites have their own setter below. The temporary string
  // supplies the terminating null and lives until the call returns.
  if (SSL_CTX_set_cipher_list(ctx.get(), std::string(kTls12CipherList).c_str()) != 1) {
    return tlsError("setting the TLS 1.2 cipher suites");
  }
  // TLS 1.3 keeps the library's standard suites, whatever a system configuration file says.
  if (SSL_CTX_set_ciphersuites(ctx.get(), OSSL_default_ciphersuites()) != 1) {
    return tlsError("setting the TLS 1.3 cipher suites");
  }
  if (SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256") != 1)
    return tlsError("setting the key-exchange groups");
  // Every dial is a fresh full handshake: nothing is cached or resumed.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);

  // The context takes over the caller's reference, hence release(): keeping the owner would free
  // the store twice. `store` holds null from here on.
  SSL_CTX_set_cert_store(ctx.get(), store.value().release());
  // For a client this aborts the handshake when the node's chain doesn't verify; the null callback
  // keeps OpenSSL's own verdict.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  auto config = std::make_shared<TlsConfig>();
  config->ctx = std::move(ctx);
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

// Must run before the handshake. Arguments are checked before `ssl` is touched, but a later
// failure leaves it partly configured, so the caller shouldn't dial with it. An empty Error means
// success.
Error prepareClientSsl(SSL* ssl, const ClientCertificate& cert, const std::string& host) {
  if (ssl == nullptr) return common::Error("tls: no connection to prepare");
  // OpenSSL treats an empty expected name as no name check at all, so an empty host has to be
  // refused here.
  if (host.empty()) return common::Error("tls: no server name to verify the node's certificate against");
  if (cert.leaf() == nullptr || !cert.key) return common::Error("tls: no client certificate");

  // The certificate goes in before the key, so that OpenSSL can check the key against it.
  if (SSL_use_certificate(ssl, cert.leaf()) != 1) return tlsError("using the client certificate");
  if (SSL_use_PrivateKey(ssl, cert.key.get()) != 1) return tlsError("using the client key");
  if (SSL_clear_chain_certs(ssl) != 1) return tlsError("clearing the client chain");
  // Starts at 1 because chain[0] is the leaf, already set above. Each add1 call takes its own
  // reference, so `cert` may be released afterwards.
  for (size_t i = 1; i < cert.chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, cert.chain[i].get()) != 1) return tlsError("adding to the client chain");
  }

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and returns early, since the server
  // name extension carries DNS names only.
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return tlsError("setting the node address");
    return {};
  }
  // With these flags a pattern such as "f*.example.com" never matches, and the name must be among
  // the subject alternative names; the subject's common name isn't consulted.
  X509_VERIFY_PARAM_set_hostflags(param,
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return tlsError("setting the node name");
  // Setting the expected name above is purely local; this is what sends the name to the node.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return tlsError("setting the server name");
  return {};
}

}  // namespace credentials
