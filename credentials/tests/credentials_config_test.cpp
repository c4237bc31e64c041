// CA bundle and the TLS client settings.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "credentials/keystore.h"
#include "credentials/tls.h"
#include "credentials_fixture.h"

namespace credentials {
namespace {

using credtest::Pki;

// What a client made from `config` offers in its first flight, as a server sees it.
struct ClientHello {
  bool seen = false;
  std::vector<uint16_t> tls12Suites, tls13Suites, groups;
  bool alpn = false, sessionTicket = false;
};

// Joins big-endian byte pairs as TLS writes them: C0 2B becomes 0xC02B. A lone last byte is
// dropped, and a length of 0 gives an empty list without touching `bytes`.
std::vector<uint16_t> uint16s(const unsigned char* bytes, size_t length) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < length; i += 2)
    out.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
  return out;
}

// Runs inside the server's SSL_accept, before a version or suite is chosen, so it sees the raw
// offer. `arg` is the ClientHello registered along with the callback. The byte pointers belong to
// `ssl`, hence the copies.
int recordHello(SSL* ssl, int*, void* arg) {
  auto* hello = static_cast<ClientHello*>(arg);
  hello->seen = true;
  const unsigned char* bytes = nullptr;
  size_t length = SSL_client_hello_get0_ciphers(ssl, &bytes);
  for (uint16_t suite : uint16s(bytes, length)) {
    // TLS 1.3 suites share the high byte 0x13: 0x1301 >> 8 is 0x13, whereas 0xC02B >> 8 is 0xC0
    // and lands in the TLS 1.2 list.
    if ((suite >> 8) == 0x13) {
      hello->tls13Suites.push_back(suite);
    } else if (suite != 0x00FF) {  // the renegotiation-info signal is no suite
      hello->tls12Suites.push_back(suite);
    }
  }
  // The extension body opens with its own two-byte list length, skipped here: 00 04 00 1D 00 17 is
  // 6 bytes, and the 4 after the prefix give 0x001D and 0x0017. The length test keeps `length - 2`
  // from wrapping around.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &bytes, &length) == 1 && length >= 2) {
    hello->groups = uint16s(bytes + 2, length - 2);
  }
  hello->alpn =
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &bytes, &length);
  hello->sessionTicket = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &bytes, &length);
  return SSL_CLIENT_HELLO_ERROR;  // seen enough
}

ClientHello clientHelloOf(const TlsConfig& config) {
  ClientHello hello;
  SslPtr client(SSL_new(config.ctx.get()));
  BIO* toServer = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to the SSL. From here on `toServer` is a borrowed pointer, good
  // while `client` lives, which covers the copy loop below.
  SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), toServer);
  SSL_set_tlsext_host_name(client.get(), "localhost");
  SSL_connect(client.get());  // writes the ClientHello, then wants the server's answer

  SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_client_hello_cb(serverCtx.get(), recordHello, &hello);
  SslPtr server(SSL_new(serverCtx.get()));
  BIO* fromClient = BIO_new(BIO_s_mem());
  char buffer[4096];
  // BIO_read on an empty memory BIO returns -1, which ends the loop; a hello longer than the
  // buffer moves in several rounds.
  for (int n; (n = BIO_read(toServer, buffer, sizeof buffer)) > 0;) BIO_write(fromClient, buffer, n);
  SSL_set_bio(server.get(), fromClient, BIO_new(BIO_s_mem()));
  // Fails by design, because recordHello returns an error, so the server needs no certificate. The
  // result is read from `hello`, and the errors left behind are cleared so that later checks don't
  // meet them.
  SSL_accept(server.get());
  ERR_clear_error();
  return hello;
}

class ConfigTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
  // half-built PKI.
  void SetUp() override { ASSERT_TRUE(Pki::get().ok()); }
  const Pki& pki = Pki::get();
};

TEST_F(ConfigTest, BundleWithoutUsableCertificateIsRefused) {
  std::string unparsable = encodePem({"CERTIFICATE", {}, "not DER"});
  for (std::string bundle :
       {std::string(), std::string("no PEM at all"), pki.read("client.key"), unparsable}) {
    auto config = buildConfig(bundle);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().message(), "unable to read certificates from CA bundle");
  }
}

TEST_F(ConfigTest, BundleTakesOnlyItsCertificateBlocks) {
  // Two usable certificates among a stray line, a private key, a block with bad DER and one with
  // bad base64. The rest must be skipped without failing the bundle.
  std::string bundle = "comment line\n" + pki.read("server.key") + encodePem({"CERTIFICATE", {}, "junk"}) +
                       pki.read("ca.pem") + "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n" +
                       pki.read("otherca.pem");
  auto roots = caBundle(bundle);
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  ASSERT_EQ(roots.value().size(), 2u);
  EXPECT_EQ(credtest::der(roots.value()[0].get()),
            credtest::der(credtest::loadCertificate(pki.read("ca.pem")).get()));

  // The context trusts exactly these, not the system's roots.
  auto config = buildConfig(bundle);
  ASSERT_TRUE(config.ok());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(config.value()->ctx.get()));
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 2);
}

TEST_F(ConfigTest, ContextCarriesTheFixedClientSettings) {
  auto config = buildConfig(pki.read("ca.pem"));
  ASSERT_TRUE(config.ok()) << config.error().text();
  SSL_CTX* ctx = config.value()->ctx.get();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  EXPECT_TRUE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);

  ClientHello hello = clientHelloOf(*config.value());
  ASSERT_TRUE(hello.seen);
  // Vector equality checks the order too, which is the client's order of preference.
  EXPECT_EQ(hello.tls12Suites, (std::vector<uint16_t>{0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8}));
  EXPECT_FALSE(hello.tls13Suites.empty());
  EXPECT_EQ(hello.groups, (std::vector<uint16_t>{0x001D, 0x0017}));  // X25519, P-256
  EXPECT_FALSE(hello.alpn);
  EXPECT_FALSE(hello.sessionTicket);
}

TEST_F(ConfigTest, PreparedSslCarriesCertificateAndServerNameOnlyForHostNames) {
  auto config = buildConfig(pki.read("ca.pem"));
  auto cert = buildCertificate(pki.read("client.pem") + pki.read("inter.pem") + pki.read("client.key"));
  ASSERT_TRUE(config.ok() && cert.ok());
  const ClientCertificate& pair = *cert.value()->getCertificate();

  struct Case {
    std::string host;
    const char* serverName;  // nullptr: none sent
  } cases[] = {{"localhost", "localhost"},
               {"127.0.0.1", nullptr},
               {"::1", nullptr},
               {"node-1.example.test", "node-1.example.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SslPtr ssl(SSL_new(config.value()->ctx.get()));
    ASSERT_TRUE(prepareClientSsl(ssl.get(), pair, c.host).ok());
    const char* sent = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    // A std::string can't be built from a null pointer, so both sides turn null into the same
    // marker.
    EXPECT_EQ(sent ? std::string(sent) : "(none)", c.serverName ? c.serverName : "(none)");
    EXPECT_EQ(credtest::der(SSL_get_certificate(ssl.get())), credtest::der(pair.leaf()));
  }
  // Nothing was attached to the shared context.
  EXPECT_EQ(SSL_CTX_get0_certificate(config.value()->ctx.get()), nullptr);

  SslPtr ssl(SSL_new(config.value()->ctx.get()));
  EXPECT_FALSE(prepareClientSsl(ssl.get(), pair, "").ok());
}

}  // namespace
}  // namespace credentials
