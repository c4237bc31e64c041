// Settling the outgoing proxy: both decision tables with their log lines, against tinyproxy and an
// HTTPS service on 127.0.0.1 (the probe really runs on the detected path).
#include <gtest/gtest.h>

#include <unistd.h>

#include "apply_proxy_settings.h"
#include "client/config.h"
#include "proxydetect/test_peers.h"

using pactest::ScopedEnv;
using proxydetect::ProxySettings;

namespace {

struct Expected {
  bool present;
  ProxySettings settings;
};

Expected none() {
  return {false, {}};
}
Expected record(std::string ip, std::string port, std::string user, std::string password, bool secure) {
  return {true, {std::move(ip), std::move(port), std::move(user), std::move(password), secure}};
}

struct Row {
  std::string name;
  const char* httpProxy;  // nullptr = unset
  bool withProxyDetect;
  std::string ip, port, user, password;
  Expected expected;
  std::vector<std::string> log;  // verbose lines, in order
};

class ApplyProxySettings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    identity_ = std::make_unique<pactest::TlsIdentity>(pactest::makeLocalhostIdentity(*dir_, "service"));
    proxy_ = std::make_unique<pactest::TinyProxy>(*dir_);
    service200_ = std::make_unique<pactest::HttpsStatusServer>(200, *identity_);
    service407_ = std::make_unique<pactest::HttpsStatusServer>(407, *identity_);
  }
  static void TearDownTestSuite() {
    service407_.reset();
    service200_.reset();
    proxy_.reset();
    identity_.reset();
    dir_.reset();
  }
  void SetUp() override { client::serviceUrl = service200_->url(); }

  void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      ScopedEnv env("HTTP_PROXY", row.httpProxy);
      pactest::LogCapture log;
      auto got = client::applyProxySettings(row.withProxyDetect, row.ip, row.port, row.user, row.password);
      if (row.expected.present) {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, row.expected.settings);
      } else {
        EXPECT_EQ(got, nullptr);
      }
      EXPECT_EQ(log.lines(), row.log);
      if (!row.password.empty()) {
        EXPECT_EQ(log.all().find(row.password), std::string::npos);
      }
    }
  }

  static std::string port() { return proxy_->portText(); }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<pactest::TlsIdentity> identity_;
  static inline std::unique_ptr<pactest::TinyProxy> proxy_;
  static inline std::unique_ptr<pactest::HttpsStatusServer> service200_;
  static inline std::unique_ptr<pactest::HttpsStatusServer> service407_;
  ScopedEnv roots_{"SSL_CERT_FILE", identity_->cert};
  ScopedEnv noPac_{"HTTP_PROXY_PAC_URL", nullptr};
};

}  // namespace

// A proxy was detected (HTTP_PROXY names tinyproxy as "localhost"); every row ends with the probe.
TEST_F(ApplyProxySettings, DetectedProxyTable) {
  const std::string detected = "http://localhost:" + port();
  const std::string detectedTls = "http://https-named@localhost:" + port();  // "https" in the text: Secure
  const std::string on = "DEBUG Proxy detection is on";
  const std::string seen = "DEBUG Detected Proxy : localhost:" + port();
  const std::string override = "DEBUG Overriding proxy details - user supplied IP/port";
  const std::string creds = "DEBUG Setting proxy username and password";
  const std::string probed = "DEBUG Proxy does not require authentication";
  const std::string p = port();
  run({
      {"nothing given",
       detected.c_str(),
       true,
       "",
       "",
       "",
       "",
       record("localhost", p, "", "", false),
       {on, seen, probed, "INFO Client outgoing proxy set to http://localhost:" + p}},
      {"address given",
       detected.c_str(),
       true,
       "127.0.0.1",
       p,
       "",
       "",
       record("127.0.0.1", p, "", "", false),
       {on, seen, override, probed, "INFO Client outgoing proxy set to http://127.0.0.1:" + p}},
      {"user without password",
       detected.c_str(),
       true,
       "",
       "",
       "alice",
       "",
       record("localhost", p, "alice", "", false),
       {on, seen, creds, probed, "INFO Client outgoing proxy set to http://alice:***@localhost:" + p}},
      {"address and credentials",
       detected.c_str(),
       true,
       "127.0.0.1",
       p,
       "alice",
       "s3cret",
       record("127.0.0.1", p, "alice", "s3cret", false),
       {on, seen, override, creds, probed,
        "INFO Client outgoing proxy set to http://alice:***@127.0.0.1:" + p}},
      {"port alone is no address",
       detected.c_str(),
       true,
       "",
       "9",
       "",
       "",
       record("localhost", p, "", "", false),
       {on, seen, probed, "INFO Client outgoing proxy set to http://localhost:" + p}},
      {"secure flag survives the override",
       detectedTls.c_str(),
       true,
       "127.0.0.1",
       p,
       "",
       "",
       record("127.0.0.1", p, "", "", true),
       {on, seen, override, probed, "INFO Client outgoing proxy set to https://127.0.0.1:" + p}},
  });
}

// Nothing detected, or detection off: the command line alone decides, and no probe is made (the
// service here would answer 407 to one).
TEST_F(ApplyProxySettings, NoDetectedProxyTable) {
  client::serviceUrl = service407_->url();
  const std::string off = "DEBUG Proxy detection is off";
  const std::string manual = "DEBUG User manually supplied proxy details, so we're going to use it";
  const std::string creds = "DEBUG Setting proxy username and password";
  const std::string p = port();
  run({
      {"nothing given", nullptr, false, "", "", "", "", none(), {off}},
      {"detection finds nothing", nullptr, true, "", "", "", "", none(), {"DEBUG Proxy detection is on"}},
      {"address given",
       "http://localhost:1",
       false,
       "127.0.0.1",
       p,
       "",
       "",
       record("127.0.0.1", p, "", "", false),
       {off, manual, "INFO Client outgoing proxy set to http://127.0.0.1:" + p}},
      {"address and credentials",
       nullptr,
       false,
       "127.0.0.1",
       p,
       "alice",
       "s3cret",
       record("127.0.0.1", p, "alice", "s3cret", false),
       {off, manual, creds, "INFO Client outgoing proxy set to http://alice:***@127.0.0.1:" + p}},
      {"credentials alone",
       nullptr,
       false,
       "",
       "",
       "alice",
       "s3cret",
       record("", "", "alice", "s3cret", false),
       {off, creds, "INFO Client outgoing proxy set to http://alice:***@:"}},
      {"user without password", nullptr, false, "", "", "alice", "", none(), {off}},
  });
}

TEST_F(ApplyProxySettings, QuietWithoutVerboseLogging) {
  ScopedEnv env("HTTP_PROXY", ("http://localhost:" + port()).c_str());
  pactest::LogCapture log;
  ostrellogging::_verbose.store(false);
  ASSERT_NE(client::applyProxySettings(true, "", "", "alice", "s3cret"), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ApplyProxySettings, ProxyDemandingAuthenticationEndsTheProcess) {
  client::serviceUrl = service407_->url();
  ScopedEnv env("HTTP_PROXY", ("http://localhost:" + port()).c_str());
  EXPECT_EXIT(
      {
        // The CRITICAL line is written whether or not verbose logging is on.
        ostrellogging::_verbose.store(false);
        ostrellogging::_log.setBackends({std::make_shared<ostrellogging::FdBackend>(
            STDERR_FILENO, false, ostrellogging::LineFormat::File)});
        client::applyProxySettings(true, "", "", "alice", "s3cret");
      },
      ::testing::ExitedWithCode(1), "^[0-9:.]+ CRITIC [0-9a-f]+ > ERROR: Proxy requires authentication\n$");
}
