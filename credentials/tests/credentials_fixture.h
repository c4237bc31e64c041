#pragma once
// A throwaway PKI made with the openssl command once per test process: a root CA, an intermediate
// CA, a server certificate for "localhost" and 127.0.0.1 signed by the root, a client certificate
// signed by the intermediate (RSA key), a second unrelated CA, and the client credentials in the
// key-store containers the openssl command can write.
#include <string>
#include <vector>

#include "credentials/tls.h"
#include "testsupport/subprocess.h"

namespace credtest {

class Pki {
 public:
  static const Pki& get();
  std::string path(const std::string& name) const { return dir_.file(name); }
  std::string read(const std::string& name) const { return testsupport::readFile(path(name)); }
  bool ok() const { return ok_; }

 private:
  Pki();
  testsupport::TempDir dir_;
  bool ok_ = false;
};

// Runs the openssl command in the fixture directory; adds a test failure with its output on error.
bool openssl(const std::vector<std::string>& args);

credentials::X509Ptr loadCertificate(const std::string& pem);
credentials::EvpPkeyPtr loadKey(const std::string& pem);
std::string der(X509* cert);

// Checks that `pair` holds the certificate in the PEM text `leafPem` as leaf, a key equal to the one
// in the PEM text `keyPem`, and `chainLength` certificates in all.
void expectPair(const credentials::ClientCertificate& pair, const std::string& leafPem,
                const std::string& keyPem, size_t chainLength);
// The generated client certificate, with the intermediate behind it when `withIntermediate`.
void expectClientPair(const credentials::ClientCertificate& pair, bool withIntermediate);

}  // namespace credtest
