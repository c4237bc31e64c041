#include "forwardproxy/rules.h"

#include <gtest/gtest.h>

#include <map>

#include "forwardproxy/environment.h"

namespace forwardproxy {
namespace {

TEST(TunnelTarget, AppendsPort80OnlyWithoutNumericPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com:80"},   {"example.com:443", "example.com:443"},
      {"example.com:", "example.com::80"}, {"example.com:https", "example.com:https:80"},
      {"[::1]:8443", "[::1]:8443"},        {"10.0.0.1", "10.0.0.1:80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tunnelTarget(in), want) << in;
}

TEST(AbsoluteUrl, SplitsTargetsAndRejectsOriginForm) {
  EXPECT_FALSE(parseAbsoluteUrl("/index.html"));
  EXPECT_FALSE(parseAbsoluteUrl("*"));
  auto u = parseAbsoluteUrl("http://user:pw@Example.com:8080/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->path, "/a/b?q=1");
  EXPECT_EQ(u->pathOnly, "/a/b");
  EXPECT_EQ(u->withoutUserInfo(), "http://Example.com:8080/a/b?q=1");
  auto v6 = parseAbsoluteUrl("HTTPS://[::1]?x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->scheme, "https");
  EXPECT_EQ(v6->port, "443");
  EXPECT_EQ(v6->path, "/?x");
  EXPECT_EQ(v6->authority(), "[::1]:443");
}

TEST(TunnelUpstream, SchemesAndDefaultPorts) {
  struct Case {
    const char* value;
    bool used;
    const char* scheme;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"", false, "", "", ""},
      {"http://proxy.local", true, "http", "proxy.local", "80"},
      {"http://proxy.local:3128", true, "http", "proxy.local", "3128"},
      {"https://proxy.local", true, "https", "proxy.local", "443"},
      {"//proxy.local:3128", true, "http", "proxy.local", "3128"},
      {"socks5://proxy.local:1080", false, "", "", ""},
      {"ftp://proxy.local", false, "", "", ""},
      // No scheme and no "//": not a URL with a host, so tunnels stay direct.
      {"127.0.0.1:3128", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto p = parseTunnelUpstream(c.value);
    ASSERT_EQ(p.has_value(), c.used) << c.value;
    if (!p) continue;
    EXPECT_EQ(p->scheme, c.scheme) << c.value;
    EXPECT_EQ(p->host, c.host) << c.value;
    EXPECT_EQ(p->port, c.port) << c.value;
  }
}

TEST(ClientProxy, SchemelessValuesAreHttpAndCredentialsDecode) {
  auto p = parseClientProxy("127.0.0.1:3128");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "127.0.0.1");
  EXPECT_EQ(p->port, "3128");
  auto creds = parseClientProxy("https://us%40er:p%3Ass@proxy:8443");
  ASSERT_TRUE(creds.ok());
  EXPECT_TRUE(creds->secure());
  EXPECT_EQ(creds->username, "us@er");
  EXPECT_EQ(creds->password, "p:ss");
  EXPECT_FALSE(parseClientProxy("socks5://proxy:1080").ok());
}

TEST(NoProxy, MatchesLikeTheConventionalClients) {
  NoProxy rules(" example.com, .internal.net ,*.corp.io, 10.1.0.0/16, 192.168.5.5, ::2, api.local:8080 ,");
  struct Case {
    const char* host;
    const char* port;
    bool excluded;
  };
  const Case cases[] = {
      {"example.com", "80", true},
      {"www.example.com", "443", true},
      {"badexample.com", "80", false},
      {"internal.net", "80", false},
      {"a.internal.net", "80", true},
      {"x.corp.io", "80", true},
      {"10.1.200.3", "80", true},
      {"10.2.0.1", "80", false},
      {"192.168.5.5", "8080", true},
      {"::2", "80", true},
      {"api.local", "8080", true},
      {"api.local", "80", false},
      {"EXAMPLE.COM", "80", true},
      {"other.org", "80", false},
      // Loopback is always direct, whatever the list says.
      {"localhost", "80", true},
      {"127.0.0.9", "80", true},
      {"::1", "443", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules.excludes(c.host, c.port), c.excluded) << c.host << ":" << c.port;
  EXPECT_TRUE(NoProxy("*").excludes("anything.example", "80"));
  EXPECT_FALSE(NoProxy("").excludes("anything.example", "80"));
}

TEST(Environment, PicksVariablesByTargetScheme) {
  std::map<std::string, std::string> vars = {{"https_proxy", "http://tunnel:3128"},
                                             {"HTTP_PROXY", "http://plain:3128"},
                                             {"no_proxy", "skip.example"}};
  Environment env([&](const std::string& n) { return vars.count(n) ? vars[n] : ""; });
  ASSERT_TRUE(env.tunnelUpstream());
  EXPECT_EQ(env.tunnelUpstream()->host, "tunnel");
  auto plain = env.proxyFor(*parseAbsoluteUrl("http://site.example/"));
  ASSERT_TRUE(plain.ok() && plain->has_value());
  EXPECT_EQ((*plain)->host, "plain");
  auto secure = env.proxyFor(*parseAbsoluteUrl("https://site.example/"));
  ASSERT_TRUE(secure.ok() && secure->has_value());
  EXPECT_EQ((*secure)->host, "tunnel");
  auto skipped = env.proxyFor(*parseAbsoluteUrl("http://skip.example/"));
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->has_value());
  // HTTP_PROXY alone does not give tunnels an upstream.
  Environment httpOnly([](const std::string& n) { return n == "HTTP_PROXY" ? "http://plain:3128" : ""; });
  EXPECT_FALSE(httpOnly.tunnelUpstream());
}

TEST(LogLine, CounterWrapsAt256WithThreeDigits) {
  EXPECT_EQ(formatLogLine(7, "WARN", "Error copying to client: x"),
            "[007] WARN: Error copying to client: x\n");
  EXPECT_EQ(formatLogLine(256, "INFO", "a"), "[000] INFO: a\n");
  EXPECT_EQ(formatLogLine(257, "INFO", "a"), "[001] INFO: a\n");
}

TEST(HopHeaders, TheFiveAreRemovedCaseInsensitively) {
  for (const char* h :
       {"Accept-Encoding", "proxy-connection", "Proxy-Authenticate", "PROXY-AUTHORIZATION", "Connection"})
    EXPECT_TRUE(isHopRequestHeader(h)) << h;
  for (const char* h : {"Host", "Keep-Alive", "Content-Length", "Authorization"})
    EXPECT_FALSE(isHopRequestHeader(h)) << h;
}

}  // namespace
}  // namespace forwardproxy
