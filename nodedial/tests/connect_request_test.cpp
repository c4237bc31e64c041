#include <gtest/gtest.h>

#include "http_connect.h"
#include "nodedial/dial_settings.h"

using namespace nodedial;

TEST(ProxyUrl, ParsesLikeAnHttpUrlOfHostAndPort) {
  struct Case {
    std::string host, port;
    bool ok;
    std::string wantHost;
  };
  const Case cases[] = {
      {"proxy.corp", "3128", true, "proxy.corp"},
      {"10.0.0.1", "8080", true, "10.0.0.1"},
      {"", "", true, ""},  // parses; every dial then fails at the proxy connect
      {"::1", "3128", true, "::1"},
      {"[::1]", "3128", true, "::1"},
      {"proxy", "31a8", false, ""},
      {"proxy", " 3128", false, ""},
      {"pro xy", "3128", false, ""},
      {"user@proxy", "3128", false, ""},
      {"proxy/path", "3128", false, ""},
  };
  for (const auto& c : cases) {
    auto url = parseProxyUrl(c.host, c.port);
    ASSERT_EQ(url.has_value(), c.ok) << c.host << ":" << c.port;
    if (url) {
      EXPECT_EQ(url->host, c.wantHost);
      EXPECT_EQ(url->port, c.port);
    }
  }
}

TEST(ConnectRequest, CarriesTargetHostAndBasicCredentials) {
  EXPECT_EQ(connectRequest("node.lab:443", "", ""),
            "CONNECT node.lab:443 HTTP/1.1\r\nHost: node.lab:443\r\nProxy-Authorization: Basic Og==\r\n\r\n");
  EXPECT_EQ(connectRequest("10.1.2.3:8443", "Aladdin", "open sesame"),
            "CONNECT 10.1.2.3:8443 HTTP/1.1\r\nHost: 10.1.2.3:8443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}
