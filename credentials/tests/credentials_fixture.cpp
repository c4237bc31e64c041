/*
 * Builds the test PKI by running the openssl command, and offers helpers that load and compare its
 * contents. The first Pki::get() runs the constructor, which writes the config and then creates
 * keys, certificates and containers in a temporary directory; later calls reuse that result, even
 * a failed one. The constructor passes its directory to openssl() through a file-level variable,
 * which has to be set before the first command. expectClientPair reads the generated PEM files
 * back and leaves most of the comparison to expectPair.
 */
#include "credentials_fixture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>

namespace credtest {
namespace {

// The commands pick an extension section by name. `prompt = no` keeps `req` from waiting for
// input, and the CN here gives way to each command's -subj. The server's two alternative names let
// it verify by host name and by IP address.
constexpr const char* kConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
)";

// Kept outside Pki because openssl() runs while the constructor is still active: calling
// Pki::get() there would re-enter the initialization of its own static.
std::string gFixtureDir;

}  // namespace

bool openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = testsupport::runProcess(argv, {}, gFixtureDir);
  if (result.status != 0) {
    ADD_FAILURE() << "openssl " << args.front() << " failed: " << result.err;
    return false;
  }
  return true;
}

Pki::Pki() {
  gFixtureDir = dir_.path();
  // The temporary stream closes at the end of the statement, so the config is on disk before the
  // first command reads it.
  std::ofstream(path("openssl.cnf")) << kConfig;
  const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto selfSigned = [&](const std::string& name, const std::string& cn) {
    std::vector<std::string> args{"req",     "-x509",       "-config", "openssl.cnf", "-extensions",
                                  "ca_ext",  "-subj",       cn,        "-days",       "2",
                                  "-keyout", name + ".key", "-out",    name + ".pem"};
    args.insert(args.end(), ec.begin(), ec.end());
    return openssl(args);
  };
  // Needs `name`.key and the issuer's certificate and key to exist already. The extensions come
  // from the config file at the signing step, not from the request. Serials must differ under one
  // issuer: "ca" signs 2 and 3.
  auto sign = [&](const std::string& name, const std::string& cn, const std::string& issuer,
                  const std::string& extensions, const std::string& serial) {
    return openssl({"req", "-new", "-config", "openssl.cnf", "-subj", cn, "-key", name + ".key", "-out",
                    name + ".csr"}) &&
           openssl({"x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                    "-set_serial", serial, "-days", "2", "-extfile", "openssl.cnf", "-extensions", extensions,
                    "-out", name + ".pem"});
  };
  auto ecKey = [&](const std::string& name) {
    return openssl(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key"});
  };
  // The && chain stops at the first failure and leaves ok_ false. Its order follows the
  // dependencies: "ca" before "inter" and "server", "inter" before "client", and client.pem before
  // the containers that pack it.
  ok_ = selfSigned("ca", "/CN=Credentials Test Root") && selfSigned("otherca", "/CN=Unrelated Root") &&
        ecKey("inter") && sign("inter", "/CN=Credentials Test Intermediate", "ca", "ca_ext", "2") &&
        ecKey("server") && sign("server", "/CN=localhost", "ca", "server_ext", "3") &&
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "client.key"}) &&
        sign("client", "/CN=Credentials Test Client", "inter", "client_ext", "4") &&
        openssl({"x509", "-in", "client.pem", "-outform", "DER", "-out", "client.der"}) &&
        openssl({"crl2pkcs7", "-nocrl", "-certfile", "client.pem", "-certfile", "inter.pem", "-outform",
                 "DER", "-out", "client.p7b"}) &&
        openssl({"pkcs12", "-export", "-inkey", "client.key", "-in", "client.pem", "-certfile", "inter.pem",
                 "-passout", "pass:", "-out", "client.p12"}) &&
        openssl({"pkcs12", "-export", "-legacy", "-inkey", "client.key", "-in", "client.pem", "-certfile",
                 "inter.pem", "-passout", "pass:", "-out", "client-legacy.p12"}) &&
        openssl({"pkcs12", "-export", "-legacy", "-inkey", "server.key", "-in", "server.pem", "-passout",
                 "pass:", "-out", "server.p12"}) &&
        openssl({"rsa", "-in", "client.key", "-traditional", "-out", "client-pkcs1.key"}) &&
        openssl({"ec", "-in", "server.key", "-out", "server-sec1.key"});
}

const Pki& Pki::get() {
  static const Pki pki;
  return pki;
}

credentials::X509Ptr loadCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  return credentials::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// With no password callback OpenSSL would prompt on the terminal for an encrypted key, so pass
// only unencrypted PEM.
credentials::EvpPkeyPtr loadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  return credentials::EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  int length = i2d_X509(cert, &out);
  std::string bytes(reinterpret_cast<char*>(out), length > 0 ? length : 0);
  OPENSSL_free(out);
  return bytes;
}

void expectPair(const credentials::ClientCertificate& pair, const std::string& leafPem,
                const std::string& keyPem, size_t chainLength) {
  ASSERT_EQ(pair.chain.size(), chainLength);
  EXPECT_EQ(der(pair.leaf()), der(loadCertificate(leafPem).get()));
  auto key = loadKey(keyPem);
  ASSERT_TRUE(key && pair.key);
  // EVP_PKEY_eq returns negative values for keys it can't compare, so only 1 means equal.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pair.key.get()), 1);
}

void expectClientPair(const credentials::ClientCertificate& pair, bool withIntermediate) {
  const Pki& pki = Pki::get();
  expectPair(pair, pki.read("client.pem"), pki.read("client.key"), withIntermediate ? 2 : 1);
  // The size is tested again because a failed ASSERT in expectPair leaves only that function;
  // chain[1] could otherwise be out of range here.
  if (withIntermediate && pair.chain.size() == 2) {
    EXPECT_EQ(der(pair.chain[1].get()), der(loadCertificate(pki.read("inter.pem")).get()));
  }
}

}  // namespace credtest
