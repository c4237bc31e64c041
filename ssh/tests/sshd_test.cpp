// The tunnel against OpenSSH's own sshd: forwarding, every key format, many streams at once.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "ssh/tests/test_peers.h"

namespace reversessh::testing {
namespace {

using namespace std::chrono_literals;

// One sshd and one set of keys serve the whole suite, while each test brings its own echo server,
// remote port and tunnel. Tests end their sessions with dropConnections, which leaves the daemon
// listening for the next test.
class SshdTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyDir_ = std::make_unique<testsupport::TempDir>();
    keys_ = std::make_unique<std::vector<TestKey>>(makeKeys(*keyDir_));
    std::vector<std::string> lines;
    // sshd gets its authorized lines in the constructor, so the keys must exist before it starts.
    for (const auto& key : *keys_) lines.push_back(key.authorizedLine);
    sshd_ = std::make_unique<Sshd>(lines);
  }
  static void TearDownTestSuite() {
    sshd_.reset();
    keys_.reset();
    keyDir_.reset();
  }
  // The tests count on the run ending once the connection is lost or refused: with retries left,
  // waitFinished would wait through new attempts.
  void SetUp() override { MaxRetryCount = 0; }

  const TestKey& key(const std::string& name) {
    for (const auto& k : *keys_) {
      if (k.name == name) return k;
    }
    throw std::runtime_error("no key " + name);
  }

  PackageStateGuard guard_;
  static inline std::unique_ptr<testsupport::TempDir> keyDir_;
  static inline std::unique_ptr<std::vector<TestKey>> keys_;
  static inline std::unique_ptr<Sshd> sshd_;
};

TEST_F(SshdTunnelTest, ForwardsBytesBothWaysThroughTheRemotePort) {
  EchoServer echo;
  const int remotePort = testsupport::freePort();
  auto tunnel = makeTunnel(sshd_->port(), remotePort, echo.port(), PublicKeyFile(key("ed25519-openssh").pem));
  TunnelRunner runner(tunnel);
  ASSERT_TRUE(runner.waitEstablished(1)) << sshd_->log();

  EXPECT_EQ(echoRoundTrip(remotePort, 1, 1).text(), "<nil>");
  // 3145745 bytes is twelve 256 KiB writes and 17 bytes over, so the transfer ends on an uneven
  // piece.
  EXPECT_EQ(echoRoundTrip(remotePort, 3 * 1024 * 1024 + 17, 2).text(), "<nil>");

  sshd_->dropConnections();
  ASSERT_TRUE(runner.waitFinished());
  // The first call reported the tunnel up, the second carries the loss, and the run's result
  // repeats that error.
  ASSERT_EQ(runner.calls().size(), 2u);
  EXPECT_TRUE(runner.calls()[1]);
  EXPECT_EQ(runner.result().message(), runner.calls()[1].message());
  // The flag records that the tunnel came up once; it stays true after the loss.
  EXPECT_TRUE(tunnel->established);
  EXPECT_EQ(tunnel->retryCount, 0);
}

TEST_F(SshdTunnelTest, EveryKeyFormatAuthenticates) {
  EchoServer echo;
  for (const auto& k : *keys_) {
    SCOPED_TRACE(k.name);
    const int remotePort = testsupport::freePort();
    auto auth = PublicKeyFile(k.pem);
    ASSERT_TRUE(auth);
    auto tunnel = makeTunnel(sshd_->port(), remotePort, echo.port(), auth);
    TunnelRunner runner(tunnel);
    // On a timeout there may be no call at all, so the message is read only when one exists.
    EXPECT_TRUE(runner.waitEstablished(1)) << (runner.calls().empty() ? "" : runner.calls()[0].message());
    sshd_->dropConnections();
    EXPECT_TRUE(runner.waitFinished());
  }
}

TEST_F(SshdTunnelTest, UnknownKeyOrNoKeyFailsAtAuthentication) {
  testsupport::TempDir dir;
  // This key is well formed but its public line is not in authorized_keys; the second case offers
  // no key.
  run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("stranger")});
  for (AuthMethod auth : {PublicKeyFile(testsupport::readFile(dir.file("stranger"))), AuthMethod()}) {
    auto tunnel = makeTunnel(sshd_->port(), testsupport::freePort(), 1, auth);
    TunnelRunner runner(tunnel);
    ASSERT_TRUE(runner.waitFinished());
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_NE(runner.calls()[0].message().find("authenticate"), std::string::npos)
        << runner.calls()[0].message();
    EXPECT_FALSE(tunnel->established);
  }
}

TEST_F(SshdTunnelTest, SixtyFourConcurrentStreamsOfEightMiBStayByteExact) {
  EchoServer echo;
  const int remotePort = testsupport::freePort();
  auto tunnel = makeTunnel(sshd_->port(), remotePort, echo.port(), PublicKeyFile(key("ed25519-openssh").pem));
  TunnelRunner runner(tunnel);
  ASSERT_TRUE(runner.waitEstablished(1)) << sshd_->log();

  std::vector<std::future<common::Error>> streams;
  // Each stream has its own seed, so bytes that stray from one stream into another show up as a
  // difference. Together they move 512 MiB each way.
  for (unsigned i = 0; i < 64; ++i) {
    streams.push_back(
        std::async(std::launch::async, [=] { return echoRoundTrip(remotePort, 8 * 1024 * 1024, i); }));
  }
  for (unsigned i = 0; i < streams.size(); ++i) EXPECT_EQ(streams[i].get().text(), "<nil>") << "stream " << i;

  sshd_->dropConnections();
  EXPECT_TRUE(runner.waitFinished());
}

}  // namespace
}  // namespace reversessh::testing
