// One real handshake per case against openssl s_server, which demands a client certificate issued
// under the test root and echoes every line reversed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include "credentials/tls.h"
#include "credentials_fixture.h"
#include "testsupport/background.h"

namespace credentials {
namespace {

using credtest::Pki;

// The server sends its root along, so the exact complaint about an unknown issuer varies.
constexpr long kAnyVerifyFailure = -2;

struct DialOutcome {
  bool handshake = false;
  long verifyResult = -1;
  std::string reply;
};

class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Socket() { ::close(fd_); }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

// Dials the server the way a tunnel does: SSL from the shared context, prepared per connection.
DialOutcome dial(int port, const TlsConfig& config, const ClientCertificate& cert, const std::string& host) {
  DialOutcome outcome;
  Socket socket(port);
  if (!socket.connected()) return outcome;
  SslPtr ssl(SSL_new(config.ctx.get()));
  if (!prepareClientSsl(ssl.get(), cert, host).ok()) return outcome;
  SSL_set_fd(ssl.get(), socket.fd());
  outcome.handshake = SSL_connect(ssl.get()) == 1;
  outcome.verifyResult = SSL_get_verify_result(ssl.get());
  if (outcome.handshake && SSL_write(ssl.get(), "hello\n", 6) == 6) {
    // Under TLS 1.3 the server judges the client certificate after the client's handshake is done:
    // only a reply proves it was accepted.
    char buffer[64];
    int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n > 0) outcome.reply.assign(buffer, n);
  }
  ERR_clear_error();
  return outcome;
}

// openssl s_server demanding a client certificate under the test root; `protocol` limits it to
// one TLS version.
struct EchoServer {
  EchoServer(const Pki& pki, const std::string& protocol)
      : port(testsupport::freePort()),
        process({"/usr/bin/openssl", "s_server", protocol, "-accept", "127.0.0.1:" + std::to_string(port),
                 "-cert", pki.path("server.pem"), "-key", pki.path("server.key"), "-CAfile",
                 pki.path("ca.pem"), "-Verify", "1", "-verify_return_error", "-rev", "-quiet"},
                {}, pki.path("s_server" + protocol + ".log")) {}
  int port;
  testsupport::BackgroundProcess process;
};

TEST(HandshakeTest, ClientCertificateAndNodeVerificationWorkEndToEnd) {
  const Pki& pki = Pki::get();
  ASSERT_TRUE(pki.ok());
  EchoServer tls13(pki, "-tls1_3"), tls12(pki, "-tls1_2");
  ASSERT_TRUE(testsupport::waitForPort(tls13.port) && testsupport::waitForPort(tls12.port));

  auto trusted = buildConfig(pki.read("ca.pem"));
  auto untrusted = buildConfig(pki.read("otherca.pem"));
  auto withChain = buildCertificate(pki.read("client.pem") + pki.read("inter.pem") + pki.read("client.key"));
  auto leafOnly = buildCertificate(pki.read("client.pem") + pki.read("client.key"));
  ASSERT_TRUE(trusted.ok() && untrusted.ok() && withChain.ok() && leafOnly.ok());

  struct Case {
    const char* name;
    const TlsConfig& config;
    const ClientCertificate& cert;
    std::string host;
    bool accepted;
    long verifyResult;
  } cases[] = {
      {"host name", *trusted.value(), *withChain.value()->getCertificate(), "localhost", true, X509_V_OK},
      {"IP address", *trusted.value(), *withChain.value()->getCertificate(), "127.0.0.1", true, X509_V_OK},
      {"node not under the bundle's CA", *untrusted.value(), *withChain.value()->getCertificate(),
       "localhost", false, kAnyVerifyFailure},
      {"wrong host name", *trusted.value(), *withChain.value()->getCertificate(), "node.example.test", false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong IP address", *trusted.value(), *withChain.value()->getCertificate(), "127.0.0.2", false,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"client chain without its intermediate", *trusted.value(), *leafOnly.value()->getCertificate(),
       "localhost", false, X509_V_OK},
  };
  for (const EchoServer* server : {&tls13, &tls12}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (server == &tls13 ? " over TLS 1.3" : " over TLS 1.2"));
      DialOutcome outcome = dial(server->port, c.config, c.cert, c.host);
      EXPECT_EQ(outcome.reply == "olleh\n", c.accepted) << "reply: " << outcome.reply;
      if (c.verifyResult == kAnyVerifyFailure) {
        EXPECT_NE(outcome.verifyResult, X509_V_OK);
      } else {
        EXPECT_EQ(outcome.verifyResult, c.verifyResult);
      }
    }
  }
}

}  // namespace
}  // namespace credentials
