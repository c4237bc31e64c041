// Proxy detection from the environment and PAC, reachability checks and the authentication probe,
// against tinyproxy and an HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include "proxydetect/detect.h"
#include "proxydetect/pac.h"
#include "proxydetect/test_peers.h"

using pactest::ScopedEnv;
using proxydetect::ProxySettings;

namespace {

ProxySettings proxy(const std::string& ip, const std::string& port, bool secure) {
  ProxySettings s;
  s.ProxyIp = ip;
  s.ProxyPort = port;
  s.Secure = secure;
  return s;
}

bool ipv6LoopbackAvailable() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TEST(IsProxySetOnMachine, ReadsHttpProxyAsAUrl) {
  ScopedEnv noPac("HTTP_PROXY_PAC_URL", nullptr);
  struct Case {
    const char* value;
    bool found;
    ProxySettings expected;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", true, proxy("proxy.corp", "3128", false)},
      {"https://proxy.corp", true, proxy("proxy.corp", "443", true)},
      {"https://proxy.corp:8443", true, proxy("proxy.corp", "8443", true)},
      // "https" anywhere counts, case-sensitively; the scheme alone does not.
      {"http://proxy.https.corp", true, proxy("proxy.https.corp", "443", true)},
      {"HTTPS://proxy.corp", true, proxy("proxy.corp", "80", false)},
      {"http://proxy.corp", true, proxy("proxy.corp", "80", false)},
      // Credentials in the URL are never taken over.
      {"http://alice:secret@proxy.corp:8080", true, proxy("proxy.corp", "8080", false)},
      {"http://[::1]:3128", true, proxy("::1", "3128", false)},
      {"http://[2001:db8::1]", true, proxy("2001:db8::1", "80", false)},
      // Not URLs with a host: counted as absent.
      {"", false, {}},
      {"proxy.corp:3128", false, {}},
      {"not a url", false, {}},
      {"http://proxy.corp:99999", false, {}},
      {"http://proxy corp:80", false, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HTTP_PROXY", c.value);
    auto got = proxydetect::IsProxySetOnMachine("https://svc.example");
    EXPECT_EQ(got.found, c.found) << c.value;
    if (c.found && got.settings) {
      EXPECT_EQ(*got.settings, c.expected) << c.value;
    } else {
      EXPECT_EQ(got.settings, nullptr) << c.value;
    }
  }
}

TEST(IsProxySetOnMachine, ReadsOnlyTheUpperCaseHttpProxy) {
  ScopedEnv noPac("HTTP_PROXY_PAC_URL", nullptr);
  ScopedEnv upper("HTTP_PROXY", nullptr);
  ScopedEnv lower("http_proxy", "http://lower.corp:3128");
  ScopedEnv https("HTTPS_PROXY", "http://secure.corp:3128");
  EXPECT_FALSE(proxydetect::IsProxySetOnMachine("https://svc.example").found);
}

TEST(IsProxySetOnMachine, PacDecisionComesFirstAndDirectFallsBackToHttpProxy) {
  proxydetect::resetPacStateForTesting();
  testsupport::TempDir dir;
  pactest::FileServer server(dir.path());
  pactest::OpenPort open;
  pactest::writeFile(dir.file("pac.js"),
                     "function FindProxyForURL(url, host) {\n"
                     "  if (host === 'https://via-pac.example') return 'PROXY 127.0.0.1:" +
                         open.portText() +
                         "';\n"
                         "  return 'DIRECT';\n}\n");
  ScopedEnv pac("HTTP_PROXY_PAC_URL", server.url("pac.js"));
  ScopedEnv env("HTTP_PROXY", "http://fallback.corp:3128");

  auto viaPac = proxydetect::IsProxySetOnMachine("https://via-pac.example");
  ASSERT_TRUE(viaPac.found);
  EXPECT_EQ(*viaPac.settings, proxy("127.0.0.1", open.portText(), false));
  auto direct = proxydetect::IsProxySetOnMachine("https://direct.example");
  ASSERT_TRUE(direct.found);
  EXPECT_EQ(*direct.settings, proxy("fallback.corp", "3128", false));
  proxydetect::resetPacStateForTesting();
}

TEST(CheckSocket, ConnectsOrWarnsWithTheBracketedAddress) {
  pactest::LogCapture log;
  pactest::OpenPort open;
  pactest::OpenPort closed;
  const std::string closedPort = closed.portText();
  closed.close();
  EXPECT_TRUE(proxydetect::checkSocket("127.0.0.1", open.portText()));
  EXPECT_TRUE(proxydetect::checkSocket("localhost", open.portText()));
  EXPECT_FALSE(proxydetect::checkSocket("127.0.0.1", closedPort));
  EXPECT_FALSE(proxydetect::checkSocket("127.0.0.1", "notaport"));
  if (ipv6LoopbackAvailable()) {
    EXPECT_FALSE(proxydetect::checkSocket("::1", closedPort));
    EXPECT_NE(log.all().find("WARNIN Connecting error: dial tcp [::1]:" + closedPort), std::string::npos)
        << log.all();
  }
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("WARNIN Connecting error: dial tcp 127.0.0.1:" + closedPort + ": ", 0), 0u)
      << lines.front();
}

TEST(CheckSocket, SilentWhenVerboseLoggingIsOff) {
  pactest::LogCapture log;
  ostrellogging::_verbose.store(false);
  pactest::OpenPort closed;
  const std::string port = closed.portText();
  closed.close();
  EXPECT_FALSE(proxydetect::checkSocket("127.0.0.1", port));
  EXPECT_TRUE(log.lines().empty());
}

// Only a 407 answer to the probe request itself counts; a proxy refusing the tunnel with 407 is a
// failed probe like any other.
TEST(IsProxyAuthenticationRequired, TrueOnlyForA407FromTheService) {
  testsupport::TempDir dir;
  auto trusted = pactest::makeLocalhostIdentity(dir, "trusted");
  auto stranger = pactest::makeLocalhostIdentity(dir, "stranger");
  ScopedEnv roots("SSL_CERT_FILE", trusted.cert);
  ScopedEnv noDir("SSL_CERT_DIR", nullptr);
  ScopedEnv noProxyList("NO_PROXY", "localhost,127.0.0.1");  // the probe's proxy applies regardless

  pactest::TinyProxy tunnel(dir);
  pactest::TinyProxy guarded(dir, "alice", "secret");
  pactest::HttpsStatusServer answers407(407, trusted);
  pactest::HttpsStatusServer answers200(200, trusted);
  pactest::HttpsStatusServer answers403(403, trusted);
  pactest::HttpsStatusServer untrusted407(407, stranger);
  pactest::OpenPort closed;
  const std::string closedPort = closed.portText();
  closed.close();

  auto via = [](const std::string& port, const std::string& user = "", const std::string& password = "") {
    ProxySettings s =
        proxy("127.0.0.1", port, true);  // Secure does not make the probe speak TLS to the proxy
    s.Username = user;
    s.Password = password;
    return s;
  };
  struct Case {
    std::string name, target;
    ProxySettings settings;
    bool expected;
  };
  const Case cases[] = {
      {"service answers 407 through the tunnel", answers407.url(), via(tunnel.portText()), true},
      {"service answers 200", answers200.url(), via(tunnel.portText()), false},
      {"service answers 403", answers403.url(), via(tunnel.portText()), false},
      // The credentials in the record are not sent: the guarded proxy refuses the CONNECT itself.
      {"proxy refuses the tunnel with 407", answers407.url(), via(guarded.portText(), "alice", "secret"),
       false},
      {"proxy unreachable", answers407.url(), via(closedPort), false},
      {"service certificate not trusted", untrusted407.url(), via(tunnel.portText()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxydetect::IsProxyAuthenticationRequired(c.target, c.settings), c.expected) << c.name;
  }
}
