// The shared HTTP client's proxy handling, against a real authenticating proxy (tinyproxy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "captured_log.h"
#include "lab_service.h"
#include "serviceconnector/http_client.h"
#include "serviceconnector/serviceconnector.h"
#include "testsupport/eventually.h"

namespace {

using serviceconnector::GetInstance;
using servicetest::AuthProxy;
using servicetest::CapturedLog;
using servicetest::LabService;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kProxyPassword = "pr0xy-SECRET";

std::shared_ptr<proxydetect::ProxySettings> proxyAt(int port, const std::string& password) {
  return std::make_shared<proxydetect::ProxySettings>(
      proxydetect::ProxySettings{"127.0.0.1", std::to_string(port), "alice", password, false});
}

components::TunnelDetails noDomains() {
  return components::TunnelDetails{"", "", 403};
}

TEST(ConnectorHttp, TunnelsThroughTheProxyWithBasicCredentials) {
  LabService service;
  AuthProxy proxy("alice", kProxyPassword);
  CapturedLog log;
  GetInstance().Init(service.url(), "tok", "acme", proxyAt(proxy.port(), kProxyPassword), &log.logger);

  common::Error e = GetInstance().StartSession(noDomains());
  EXPECT_FALSE(e) << e.message();
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT localhost:" + std::to_string(service.port())));
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(ConnectorHttp, ProxyRefusingTheCredentialsIsATransportErrorWithoutThePassword) {
  LabService service;
  AuthProxy proxy("alice", kProxyPassword);
  CapturedLog log;
  GetInstance().Init(service.url(), "tok", "acme", proxyAt(proxy.port(), "wrong-SECRET"), &log.logger);

  common::Error e = GetInstance().StartSession(noDomains());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), Not(HasSubstr("wrong-SECRET")));
  EXPECT_THAT(log.text(), Not(HasSubstr("wrong-SECRET")));
  EXPECT_THAT(service.requests(), IsEmpty());
}

TEST(ConnectorHttp, HttpsProxyGetsTlsAndBasicCredentialsOnTheConnect) {
  LabService service;
  servicetest::SecureAuthProxy proxy("alice", kProxyPassword, service.caFile());
  CapturedLog log;
  auto settings = proxyAt(proxy.port(), kProxyPassword);
  settings->Secure = true;
  GetInstance().Init(service.url(), "tok", "acme", settings, &log.logger);

  common::Error e = GetInstance().StartSession(noDomains());
  EXPECT_FALSE(e) << e.message();
  // squid logs the authenticated user with the tunnel it opened.
  const std::string tunnel = "CONNECT localhost:" + std::to_string(service.port()) + " alice";
  EXPECT_TRUE(testsupport::eventually([&] { return proxy.accessLog().find(tunnel) != std::string::npos; }))
      << proxy.accessLog();
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(ConnectorHttp, WithoutSettingsIgnoresTheProxyEnvironment) {
  LabService service;
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(servicetest::closedPort());
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, deadProxy.c_str(), 1);
  CapturedLog log;
  GetInstance().Init(service.url(), "tok", "acme", nullptr, &log.logger);
  common::Error e = GetInstance().StartSession(noDomains());
  for (const char* name : names) ::unsetenv(name);

  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(ConnectorHttp, CanonicalHeaderKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"quentra-tenantid", "Quentra-Tenantid"},
      {"Quentra-TenantId", "Quentra-Tenantid"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x--y", "X--Y"},
      {"bad header", "bad header"},  // not a token: left as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(serviceconnector::canonicalHeaderKey(in), want) << in;
}

}  // namespace
