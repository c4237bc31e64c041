#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "netUtils/reserved_port.h"
#include "netUtils/unique_fd.h"
#include "node_dial_harness.h"
#include "nodedial/node_dialer.h"

using namespace nodedialtest;
using nodedial::NodeDialParams;

namespace {

std::shared_ptr<const proxydetect::ProxySettings> proxyAt(int port, const std::string& user = "",
                                                          const std::string& password = "") {
  auto settings = std::make_shared<proxydetect::ProxySettings>();
  settings->ProxyIp = "127.0.0.1";
  settings->ProxyPort = std::to_string(port);
  settings->Username = user;
  settings->Password = password;
  return settings;
}

// Several connections at once, each moving its own data both ways.
void expectEchoes(NodeDialRun& run, int connections, std::size_t size) {
  std::vector<std::future<bool>> results;
  for (int i = 0; i < connections; ++i) {
    results.push_back(std::async(std::launch::async, [&run, i, size] {
      LocalClient client = run.connect();
      std::string data = randomBytes(size, static_cast<unsigned>(i + 1));
      return client.connected() && client.echo(data) == data;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

// A TLS echo node for one connection that asks for new keys after every 64 KiB it reads. Our side
// answers with a key update of its own, which OpenSSL puts in front of the next data it encrypts:
// each batch of records that leaves in one write must reach the node whole and in order.
class KeyUpdatingNode {
 public:
  KeyUpdatingNode() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeyUpdatingNode() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int updatesSent() const { return sent_.load(); }
  int updatesReceived() const { return received_.load(); }

 private:
  void serve() {
    netUtils::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    Lab& lab = Lab::get();
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(context.get(), lab.file("node.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), lab.file("node.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(context.get(), lab.file("lab-ca.pem").c_str(), nullptr) != 1)
      return;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    if (!ssl) return;
    SSL_set_fd(ssl.get(), connection.get());
    SSL_set_msg_callback_arg(ssl.get(), &received_);
    SSL_set_msg_callback(
        ssl.get(), [](int written, int, int type, const void* message, std::size_t size, SSL*, void* count) {
          if (!written && type == SSL3_RT_HANDSHAKE && size > 0 &&
              static_cast<const unsigned char*>(message)[0] == SSL3_MT_KEY_UPDATE)
            ++*static_cast<std::atomic<int>*>(count);
        });
    if (SSL_accept(ssl.get()) != 1) return;
    std::vector<char> buffer(64 * 1024);
    std::size_t sinceUpdate = 0;
    for (;;) {
      const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) return;
      sinceUpdate += static_cast<std::size_t>(n);
      if (sinceUpdate >= buffer.size() && SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) == 1) {
        sinceUpdate = 0;
        ++sent_;
      }
      if (SSL_write(ssl.get(), buffer.data(), n) <= 0) return;
    }
  }

  netUtils::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> sent_{0};
  std::atomic<int> received_{0};
};

}  // namespace

TEST(NodeDial, AnswersTheNodesKeyUpdatesWhileDataFlowsBothWays) {
  KeyUpdatingNode node;
  ASSERT_NE(node.port(), 0);
  ScopedLogCapture logs;
  NodeDialRun run(nodeDialTo("127.0.0.1", node.port()));
  ASSERT_FALSE(run.started()) << run.started().text();
  LocalClient client = run.connect();
  const std::string data = randomBytes(4 * 1024 * 1024, 7);
  EXPECT_TRUE(client.echo(data) == data);
  EXPECT_GT(node.updatesSent(), 8);
  // Requests that arrive between two writes of ours get one answer, so fewer answers is right.
  EXPECT_GT(node.updatesReceived(), 0);
  EXPECT_TRUE(logs.capture->lines().empty()) << logs.capture->lines().front();
}

TEST(NodeDial, CarriesBytesBothWaysOverConcurrentConnections) {
  ScopedLogCapture logs;
  NodeDialRun run(nodeDialTo("localhost", Lab::get().nodePort()));
  ASSERT_FALSE(run.started()) << run.started().text();
  expectEchoes(run, 3, 3 * 1024 * 1024);
  // A closed connection does not disturb the node link.
  expectEchoes(run, 1, 1000);
  EXPECT_TRUE(logs.capture->lines().empty()) << logs.capture->lines().front();
}

TEST(NodeDial, EndOfTheLocalStreamClosesBothConnections) {
  NodeDialRun run(nodeDialTo("localhost", Lab::get().nodePort()));
  ASSERT_FALSE(run.started());
  LocalClient client = run.connect();
  ASSERT_EQ(client.echo("ping"), "ping");
  // The node would keep answering a half-closed connection; the node link closes it whole instead.
  client.shutdownWrite();
  EXPECT_TRUE(client.closedByPeer());
}

TEST(NodeDial, NodeCertificateProblemsFailEachDial) {
  Lab& lab = Lab::get();
  struct Case {
    std::string name;
    std::string host;
    int port;
    std::string reason;
  };
  const Case cases[] = {
      {"untrusted CA", "localhost", lab.otherCaNodePort(), "unable to get local issuer certificate"},
      {"wrong host name", "localhost", lab.wrongHostNodePort(), "tls: failed to verify certificate"},
      {"wrong IP address", "127.0.0.1", lab.wrongHostNodePort(), "tls: failed to verify certificate"},
      {"expired", "localhost", lab.expiredNodePort(), "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    NodeDialRun run(nodeDialTo(c.host, c.port));
    ASSERT_FALSE(run.started());
    LocalClient client = run.connect();
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.closedByPeer());
    std::string prefix = "Dial error in " + c.host + ":" + std::to_string(c.port) + ": ";
    ASSERT_TRUE(logs.capture->waitFor(prefix));
    EXPECT_NE(logs.capture->lines().front().find(c.reason), std::string::npos)
        << logs.capture->lines().front();
  }
}

TEST(NodeDial, DialFailuresAreLoggedByKind) {
  using nodedial::DialFailure;
  struct Case {
    std::string error;
    bool throughProxy;
    DialFailure kind;
    std::string line;
  };
  const std::string node = "node-1.lab:443";
  const Case cases[] = {
      {"http_tunnel: failed proxying 403: 403 Forbidden", true, DialFailure::Forbidden,
       "Forbidden response on " + node},
      {"http_tunnel: failed proxying 403", true, DialFailure::Forbidden, "Forbidden response on " + node},
      // A port or an address with 403 in it is no refusal.
      {"dial tcp 127.0.0.1:37403: connect: Connection refused", false, DialFailure::Other,
       "Dial error in " + node + ": dial tcp 127.0.0.1:37403: connect: Connection refused"},
      {"http_tunnel: failed dialing to proxy: dial tcp 10.4.0.3:4033: i/o timeout", true, DialFailure::Other,
       "Dial error in " + node +
           ": http_tunnel: failed dialing to proxy: dial tcp 10.4.0.3:4033: i/o timeout"},
      {"tls: handshake failure", true, DialFailure::HandshakeThroughProxy,
       "Dial error in " + node + ": tls: "},
      {"tls: handshake failure", false, DialFailure::Other, "Dial error in " + node + ": tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScopedLogCapture logs;
    EXPECT_EQ(nodedial::logDialFailure(node, common::Error(c.error), c.throughProxy), c.kind);
    const auto lines = logs.capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
}

TEST(NodeDial, UnreachableNodeStillStartsAndClosesEachConnection) {
  ScopedLogCapture logs;
  // Bound but never listening: refused for sure, and no other test can take the port meanwhile.
  auto closedPort = netUtils::reservePort();
  ASSERT_TRUE(closedPort) << closedPort.error().text();
  NodeDialParams params = nodeDialTo("127.0.0.1", closedPort->port());
  NodeDialRun run(params);
  EXPECT_FALSE(run.started());
  for (int i = 0; i < 2; ++i) {
    LocalClient client = run.connect();
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.closedByPeer());
  }
  ASSERT_TRUE(logs.capture->waitFor("Dial error in " + params.Channel.TargetAddress + ": dial tcp"))
      << (logs.capture->lines().empty() ? std::string("no log line") : logs.capture->lines().front());
  EXPECT_FALSE(run.forbidden());
}

TEST(NodeDial, DialerBuildFailuresAreReturnedAndLoggedOnce) {
  Lab& lab = Lab::get();
  struct Case {
    std::string name;
    std::function<void(NodeDialParams&)> change;
    std::string error;
    std::string verboseLine;
  };
  const Case cases[] = {
      {"empty RootCa", [](NodeDialParams& p) { p.Tunnel.RootCa = ""; },
       "unable to read certificates from CA bundle",
       "error: unable to build dialer: unable to read certificates from CA bundle"},
      {"RootCa without certificates", [](NodeDialParams& p) { p.Tunnel.RootCa = "bm90IGEgY2VydA=="; },
       "unable to read certificates from CA bundle",
       "error: unable to build dialer: unable to read certificates from CA bundle"},
      {"unknown key store", [](NodeDialParams& p) { p.Tunnel.KeyCert = "YWJj"; },
       "unable to guess format for input stream",
       "error: unable to load certificates: unable to guess format for input stream\n"},
      {"CA bundle as key store", [&](NodeDialParams& p) { p.Tunnel.KeyCert = lab.base64File("lab-ca.pem"); },
       "", "error: unable to load certificates: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs(/*verbose=*/true);
    NodeDialParams params = nodeDialTo("localhost", testsupport::freePort());  // never dialed
    c.change(params);
    NodeDialRun run(params);
    common::Error err = run.started();
    ASSERT_TRUE(err);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
    }
    auto lines = logs.capture->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.verboseLine, 0), 0u) << lines[0];
  }
}

TEST(NodeDialProxy, ScriptedProxyAnswers) {
  Lab& lab = Lab::get();
  const std::string target = "localhost:" + std::to_string(lab.nodePort());
  struct Case {
    std::string mode;
    std::string user, password;
    bool works;
    std::string logLine;  // the ERROR line of a failed dial
    std::size_t requests;
    std::string authorization;
  };
  const Case cases[] = {
      {"200", "", "", true, "", 1, "Proxy-Authorization: Basic Og==\r\n"},
      {"407-200", "user", "pass", true, "", 2, "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
      {"407-407", "user", "", false,
       "Dial error in " + target + ": http_tunnel: failed proxying 407: 407 Proxy Authentication Required", 2,
       "Proxy-Authorization: Basic dXNlcjo=\r\n"},
      {"407-other", "", "secret", false,
       "Dial error in " + target + ": http_tunnel: expected 'Basic' Proxy authentication, got: 'Negotiate'",
       1, "Proxy-Authorization: Basic OnNlY3JldA==\r\n"},
      {"403", "", "", false, "Forbidden response on " + target, 1, "Proxy-Authorization: Basic Og==\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedLogCapture logs;
    ScriptedProxy proxy(c.mode);
    NodeDialParams params = nodeDialTo("localhost", lab.nodePort());
    params.Settings = proxyAt(proxy.port(), c.user, c.password);
    NodeDialRun run(params);
    ASSERT_FALSE(run.started());
    if (c.works) {
      expectEchoes(run, 2, 256 * 1024);
      EXPECT_TRUE(logs.capture->lines().empty());
    } else {
      LocalClient client = run.connect();
      EXPECT_TRUE(client.closedByPeer());
      ASSERT_TRUE(logs.capture->waitFor(c.logLine));
      EXPECT_EQ(logs.capture->lines().front(), c.logLine);
    }
    EXPECT_EQ(run.forbidden(), c.mode == "403");
    auto requests = proxy.requests();
    ASSERT_GE(requests.size(), c.requests);
    for (std::size_t i = 0; i < c.requests; ++i) {
      EXPECT_EQ(requests[i].rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << requests[i];
      EXPECT_NE(requests[i].find("\r\nHost: " + target + "\r\n"), std::string::npos) << requests[i];
      EXPECT_NE(requests[i].find(c.authorization), std::string::npos) << requests[i];
    }
  }
}

// The one deadline of the dial bounds the whole exchange with the proxy, also when libcurl runs it.
TEST(NodeDialProxy, SilentProxyTimesOut) {
  for (const auto auth : {proxydetect::ProxyAuth::Basic, proxydetect::ProxyAuth::Ntlm}) {
    SCOPED_TRACE(static_cast<int>(auth));
    ScopedLogCapture logs;
    ScriptedProxy proxy("silent");
    NodeDialParams params = nodeDialTo("localhost", Lab::get().nodePort());
    auto settings = std::make_shared<proxydetect::ProxySettings>(*proxyAt(proxy.port(), "LAB\\alice", "x"));
    settings->Auth = auth;
    params.Settings = settings;
    params.dialTimeout = std::chrono::milliseconds(300);
    NodeDialRun run(params);
    ASSERT_FALSE(run.started());
    LocalClient client = run.connect();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(logs.capture->waitFor("Dial error in " + params.Channel.TargetAddress +
                                      ": tls: DialWithDialer timed out"));
  }
}

TEST(NodeDialProxy, ProxySettingsThatDoNotParseOrPointNowhere) {
  Lab& lab = Lab::get();
  {
    SCOPED_TRACE("port not a number: direct");
    ScopedLogCapture logs;
    NodeDialParams params = nodeDialTo("localhost", lab.nodePort());
    auto settings = std::make_shared<proxydetect::ProxySettings>();
    settings->ProxyIp = "127.0.0.1";
    settings->ProxyPort = "31x8";
    params.Settings = settings;
    NodeDialRun run(params);
    ASSERT_FALSE(run.started());
    expectEchoes(run, 1, 64 * 1024);
  }
  {
    SCOPED_TRACE("empty address: every dial fails at the proxy");
    ScopedLogCapture logs;
    NodeDialParams params = nodeDialTo("localhost", lab.nodePort());
    auto settings = std::make_shared<proxydetect::ProxySettings>();
    settings->Username = "user";
    settings->Password = "pass";
    params.Settings = settings;
    NodeDialRun run(params);
    ASSERT_FALSE(run.started());
    LocalClient client = run.connect();
    EXPECT_TRUE(client.closedByPeer());
    ASSERT_TRUE(logs.capture->waitFor("Dial error in "));
    std::string line = logs.capture->lines().front();
    EXPECT_NE(line.find(": http_tunnel: failed dialing to proxy: "), std::string::npos) << line;
    EXPECT_EQ(line.find("pass"), std::string::npos) << line;
  }
}

TEST(NodeDialProxy, RealProxyWithBasicAuthentication) {
  Lab& lab = Lab::get();
  SquidProxy squid("tunneluser", "s3cret");
  {
    SCOPED_TRACE("right credentials");
    ScopedLogCapture logs;
    NodeDialParams params = nodeDialTo("localhost", lab.nodePort());
    params.Settings = proxyAt(squid.port(), "tunneluser", "s3cret");
    NodeDialRun run(params);
    ASSERT_FALSE(run.started());
    expectEchoes(run, 2, 1024 * 1024);
    EXPECT_TRUE(logs.capture->lines().empty());
  }
  {
    SCOPED_TRACE("wrong password");
    ScopedLogCapture logs;
    NodeDialParams params = nodeDialTo("localhost", lab.nodePort());
    params.Settings = proxyAt(squid.port(), "tunneluser", "wrong");
    NodeDialRun run(params);
    ASSERT_FALSE(run.started());
    LocalClient client = run.connect();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_TRUE(
        logs.capture->waitFor("Dial error in " + params.Channel.TargetAddress +
                              ": http_tunnel: failed proxying 407: 407 Proxy Authentication Required"));
  }
}

// Schemes other than Basic: libcurl runs the CONNECT exchange, the dialer takes over its socket.
TEST(NodeDialProxy, NtlmAndNegotiateThroughLibcurl) {
  Lab& lab = Lab::get();
  const std::string target = "localhost:" + std::to_string(lab.nodePort());
  // Negotiate must find no Kerberos credentials of the machine running the tests.
  ::setenv("KRB5CCNAME", "FILE:/nonexistent/darorod-test-ccache", 1);
  ::setenv("KRB5_CLIENT_KTNAME", "FILE:/nonexistent/darorod-test-keytab", 1);
  struct Case {
    std::string name, mode;
    proxydetect::ProxyAuth auth;
    std::string user, password;
    std::string logLine;  // empty: the node link works
  };
  const Case cases[] = {
      // The proxy checks the NTLMv2 response against the password it knows (node_dial_peers.py).
      {"ntlm", "ntlm", proxydetect::ProxyAuth::Ntlm, "LAB\\alice", "ntlm-Pa55word", ""},
      {"any picks ntlm", "ntlm", proxydetect::ProxyAuth::Any, "LAB\\alice", "ntlm-Pa55word", ""},
      {"ntlm, wrong password", "ntlm", proxydetect::ProxyAuth::Ntlm, "LAB\\alice", "not-the-Pa55word",
       "Dial error in " + target + ": http_tunnel: the proxy refused ntlm authentication (407)"},
      {"negotiate without a ticket", "407-other", proxydetect::ProxyAuth::Negotiate, "", "",
       "Dial error in " + target +
           ": http_tunnel: the proxy refused negotiate authentication; Negotiate needs a Kerberos ticket "
           "(kinit, or a client keytab in KRB5_CLIENT_KTNAME) (407)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    ScriptedProxy proxy(c.mode);
    NodeDialParams params = nodeDialTo("localhost", lab.nodePort());
    auto settings = std::make_shared<proxydetect::ProxySettings>(*proxyAt(proxy.port(), c.user, c.password));
    settings->Auth = c.auth;
    params.Settings = settings;
    NodeDialRun run(params);
    ASSERT_FALSE(run.started());
    if (c.logLine.empty()) {
      expectEchoes(run, 2, 256 * 1024);
      EXPECT_TRUE(logs.capture->lines().empty());
    } else {
      LocalClient client = run.connect();
      EXPECT_TRUE(client.closedByPeer());
      ASSERT_TRUE(logs.capture->waitFor(c.logLine))
          << (logs.capture->lines().empty() ? "" : logs.capture->lines()[0]);
    }
    for (const auto& line : logs.capture->lines())
      EXPECT_EQ(line.find("Pa55word"), std::string::npos) << line;
    auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << requests[0];
  }
  ::unsetenv("KRB5CCNAME");
  ::unsetenv("KRB5_CLIENT_KTNAME");
}
