// DER certificates and PKCS #7 signed data.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "credentials/keystore.h"
#include "tls_openssl.h"

namespace credentials {
namespace {

// Every certificate of concatenated DER, or nothing when any part does not parse.
std::vector<PemBlock> parseCertificates(std::string_view data) {
  std::vector<PemBlock> blocks;
  const unsigned char* cursor = ossl::bytesOf(data);
  const unsigned char* end = cursor + data.size();
  while (cursor < end) {
    const unsigned char* start = cursor;
    X509* cert = d2i_X509(nullptr, &cursor, end - cursor);
    // Drops the certificates already collected too, so the caller sees an empty list and tries
    // PKCS #7.
    if (cert == nullptr) return {};
    X509_free(cert);
    // d2i_X509 moved `cursor` past this certificate, so the range from `start` is exactly its own
    // encoding.
    blocks.push_back({"CERTIFICATE", {}, std::string(reinterpret_cast<const char*>(start), cursor - start)});
  }
  return blocks;
}

}  // namespace

std::vector<PemBlock> readDerCertificates(std::string_view data) {
  auto blocks = parseCertificates(data);
  if (blocks.empty()) {
    const unsigned char* cursor = ossl::bytesOf(data);
    ossl::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(data.size())));
    if (p7 && PKCS7_type_is_signed(p7.get())) {
      // Copies up to where parsing stopped, which leaves out bytes trailing the structure.
      blocks.push_back({"PKCS7", {}, std::string(data.substr(0, cursor - ossl::bytesOf(data)))});
    }
  }
  // A failed attempt at either format is an expected result here, so its queued OpenSSL errors are
  // discarded.
  ERR_clear_error();
  return blocks;
}

}  // namespace credentials
