#include "curlutil/curl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace curlutil {
namespace {

// Adds every certificate found in the files of SSL_CERT_DIR: CAPATH would need hashed file names.
CURLcode loadCertDir(CURL*, void* sslctx, void* userdata) {
  const char* dir = static_cast<const char*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    // Bundles and single certificates alike; files without certificates are skipped.
    X509_STORE_load_file(store, entry.path().c_str());
  }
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
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, loadCertDir);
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
