// PKCS #12 archives protected by the empty password.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "credentials/keystore.h"
#include "credentials/tls.h"
#include "pkcs12_work_factor.h"
#include "tls_openssl.h"

namespace credentials {
namespace {

// Archives written with RC2-40 or 3DES (older tools, Java's legacy mode) need the legacy provider.
// Loading any provider explicitly stops the default one from loading by itself, so both are loaded.
// They stay loaded until the process exits.
class Providers {
 public:
  Providers()
      : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")), default_(OSSL_PROVIDER_load(nullptr, "default")) {
    ERR_clear_error();  // a missing legacy module only costs the legacy archives
  }
  ~Providers() {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

 private:
  OSSL_PROVIDER* legacy_;
  OSSL_PROVIDER* default_;
};

void loadProviders() {
  static const Providers providers;
}

std::string certificateDer(X509* cert) {
  return ossl::toDer(cert, i2d_X509);
}

std::string privateKeyDer(EVP_PKEY* key) {
  ossl::Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  return ossl::toDer(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
}

}  // namespace

common::Result<std::vector<PemBlock>> readPkcs12(std::string_view data) {
  loadProviders();
  std::vector<PemBlock> blocks;
  const unsigned char* cursor = ossl::bytesOf(data);
  ossl::Pkcs12Ptr archive(d2i_PKCS12(nullptr, &cursor, static_cast<long>(data.size())));
  if (archive) {
    if (common::Error tooMuch = checkPkcs12WorkFactor(archive.get())) return tooMuch;
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawCa = nullptr;
  // An empty password covers both an absent and an empty one (the MAC decides which).
  if (archive && PKCS12_parse(archive.get(), "", &rawKey, &rawCert, &rawCa) == 1) {
    EvpPkeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    ossl::X509StackPtr ca(rawCa);
    if (cert) blocks.push_back({"CERTIFICATE", {}, certificateDer(cert.get())});
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
      blocks.push_back({"CERTIFICATE", {}, certificateDer(sk_X509_value(ca.get(), i))});
    }
    if (key) blocks.push_back({"PRIVATE KEY", {}, privateKeyDer(key.get())});
  }
  ERR_clear_error();
  return blocks;
}

}  // namespace credentials
