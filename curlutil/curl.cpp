#include "curlutil/curl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "trustroots/extra_cas.h"

namespace curlutil {
namespace {

// Adds to the store of each new TLS context: every certificate in the files of SSL_CERT_DIR
// (CAPATH would need hashed file names), and the user's extra CAs. libcurl loads its CA bundle
// (CAINFO, or the built-in default) as well, so these come on top of the system roots; the
// CAINFO_BLOB option would instead replace that bundle.
CURLcode addTrust(CURL*, void* sslctx, void* userdata) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (const char* dir = static_cast<const char*>(userdata)) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      // Bundles and single certificates alike; files without certificates are skipped.
      X509_STORE_load_file(store, entry.path().c_str());
    }
  }
  trustroots::addExtraCas(store);
  return CURLE_OK;
}

}  // namespace

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applySystemRoots(CURL* easy) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
  }
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (dir && !*dir) dir = nullptr;
  if (dir || trustroots::haveExtraCas()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addTrust);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, dir);
  }
}

EasyPtr newEasy() {
  globalInit();
  EasyPtr easy(curl_easy_init());
  if (!easy) return easy;
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  applySystemRoots(easy.get());
  return easy;
}

}  // namespace curlutil
