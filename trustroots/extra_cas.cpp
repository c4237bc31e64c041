#include "trustroots/extra_cas.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace trustroots {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::mutex mutex;
std::vector<X509Ptr> loaded;

}  // namespace

common::Error loadExtraCas(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) return common::errorf("cannot read the CA file {}: {}", path, std::strerror(errno));
  std::vector<X509Ptr> certs;
  // PEM_read_X509 skips text between blocks, so commented bundles load as they are.
  while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  const bool readError = std::ferror(file.get()) != 0;
  // The loop ends on the first block that is not a certificate, or at the end: only the end is fine.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (readError) return common::errorf("cannot read the CA file {}", path);
  if (ERR_GET_REASON(last) != PEM_R_NO_START_LINE && last != 0)
    return common::errorf("the CA file {} holds a PEM block that is not a valid certificate", path);
  if (certs.empty()) return common::errorf("the CA file {} holds no PEM certificate", path);
  std::lock_guard lock(mutex);
  loaded = std::move(certs);
  return {};
}

void addExtraCas(X509_STORE* store) {
  std::lock_guard lock(mutex);
  for (const auto& cert : loaded) X509_STORE_add_cert(store, cert.get());  // takes its own reference
  // A certificate the store already holds is no reason to fail a later handshake.
  ERR_clear_error();
}

bool haveExtraCas() {
  std::lock_guard lock(mutex);
  return !loaded.empty();
}

void clearExtraCas() {
  std::lock_guard lock(mutex);
  loaded.clear();
}

}  // namespace trustroots
