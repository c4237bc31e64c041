// The tunnel's life against a scripted asyncssh server: refused listens, lost connections, retries
// with their status reports, a local proxy that is down, keep-alives answered with failure, and a
// node that goes silent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ostrellogging/backend.h"
#include "ssh/tests/test_peers.h"

namespace reversessh::testing {
namespace {

using namespace std::chrono_literals;

class CapturedLog : public ostrellogging::Backend {
 public:
  void write(const ostrellogging::Record& record) override {
    std::lock_guard lock(mutex_);
    text_ += record.message + "\n";
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class RetryTest : public ::testing::Test {
 protected:
  std::shared_ptr<SSHtunnel> tunnelTo(const FaultSshServer& server, int localPort = 1) {
    remotePort_ = testsupport::freePort();
    return makeTunnel(server.port(), remotePort_, localPort, nullptr);
  }
  PackageStateGuard guard_;
  StatusRecorder reports_;
  int remotePort_ = 0;
};

TEST_F(RetryTest, RefusedListenIsAFailedAttemptRepeatedMaxRetryCountTimes) {
  struct Case {
    int64_t maxRetries;
    int attempts;
  };
  for (const Case c : {Case{0, 1}, Case{3, 4}}) {
    SCOPED_TRACE(c.maxRetries);
    MaxRetryCount = c.maxRetries;
    StatusRecorder reports;
    FaultSshServer server("refuse");
    auto tunnel = tunnelTo(server);
    TunnelRunner runner(tunnel);
    ASSERT_TRUE(runner.waitFinished());

    EXPECT_EQ(server.count("connect"), c.attempts);
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_NE(runner.calls()[0].message().find("denied"), std::string::npos) << runner.calls()[0].message();
    EXPECT_EQ(runner.result().message(), runner.calls()[0].message());
    EXPECT_FALSE(tunnel->established);
    // Every repeat was preceded by a "down" report; the reports run on threads nobody waits for.
    ASSERT_TRUE(reports.waitFor(static_cast<size_t>(c.maxRetries)));
    std::this_thread::sleep_for(100ms);
    const auto sent = reports.reports();
    EXPECT_EQ(sent.size(), static_cast<size_t>(c.maxRetries));
    for (const auto& [address, connected] : sent) {
      EXPECT_EQ(address, "lab-target:443");
      EXPECT_FALSE(connected);
    }
  }
}

TEST_F(RetryTest, LostConnectionIsRetriedAndSuccessResetsTheCount) {
  MaxRetryCount = 3;
  // Two failures, a success that is then lost, and three more repeats before giving up.
  FaultSshServer server("refuse,refuse,drop,refuse");
  auto tunnel = tunnelTo(server);
  TunnelRunner runner(tunnel);
  ASSERT_TRUE(runner.waitFinished(20s));

  EXPECT_EQ(server.count("connect"), 6);
  EXPECT_EQ(server.count("drop"), 1);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0]);
  EXPECT_TRUE(calls[1]);
  EXPECT_TRUE(tunnel->established);
  EXPECT_TRUE(reports_.waitFor(5));
}

TEST_F(RetryTest, ReconnectsAfterALossAndTellsTheCallbackAgain) {
  MaxRetryCount = 1;
  FaultSshServer server("drop,hold,refuse");
  auto tunnel = tunnelTo(server);
  TunnelRunner runner(tunnel);
  ASSERT_TRUE(runner.waitEstablished(2));
  ASSERT_TRUE(reports_.waitFor(1));

  // The second loss may be repeated once more, since the success reset the count.
  server.dropHeld();
  ASSERT_TRUE(runner.waitFinished());
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0]);
  EXPECT_FALSE(calls[1]);
  EXPECT_TRUE(calls[2]);
  EXPECT_EQ(server.count("connect"), 3);
  EXPECT_TRUE(reports_.waitFor(2));
}

TEST_F(RetryTest, LocalProxyDownClosesOnlyTheForwardedConnectionAndKeepAliveGoesOn) {
  MaxRetryCount = 0;
  keepAliveInterval = 50ms;
  auto captured = std::make_shared<CapturedLog>();
  ostrellogging::Logger logger("test");
  logger.setBackends({captured});
  FaultSshServer server("hold");
  auto tunnel = tunnelTo(server, testsupport::freePort());  // nothing listens there
  TunnelRunner runner(tunnel, logger);
  ASSERT_TRUE(runner.waitEstablished(1));

  for (int i = 0; i < 2; ++i) {
    const int fd = connectTo(remotePort_);
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the forwarded connection should be closed";
    ::close(fd);
  }
  // Keep-alives keep going although the server answers each with failure.
  EXPECT_TRUE(server.waitForCount(std::string("global ") + kKeepAliveRequest, 4)) << server.count("global");
  EXPECT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(captured->text().find("Got an error when trying to send OOB"), std::string::npos);

  server.dropHeld();
  ASSERT_TRUE(runner.waitFinished());
  EXPECT_NE(captured->text().find("Got an error when trying to send OOB to SSH connection ssh:"),
            std::string::npos)
      << captured->text();
}

TEST_F(RetryTest, SilentNodeCountsAsALostConnectionAfterThreeUnansweredIntervals) {
  MaxRetryCount = 1;
  keepAliveInterval = 300ms;  // long enough for a loaded machine to answer in time
  auto captured = std::make_shared<CapturedLog>();
  ostrellogging::Logger logger("test");
  logger.setBackends({captured});
  // The first connection stops answering but stays open; the second one is fine until dropped.
  FaultSshServer server("freeze,hold,refuse");
  auto tunnel = tunnelTo(server);
  TunnelRunner runner(tunnel, logger);
  ASSERT_TRUE(runner.waitEstablished(1));
  ASSERT_TRUE(server.waitForCount("freeze", 1));

  // Like a dropped connection: closed by us, reported down, reconnected, the count reset.
  ASSERT_TRUE(runner.waitEstablished(2)) << captured->text();
  EXPECT_TRUE(server.waitForCount("closed 1", 1));
  ASSERT_TRUE(reports_.waitFor(1));
  EXPECT_FALSE(reports_.reports()[0].second);
  EXPECT_EQ(runner.calls().size(), 2u);
  EXPECT_NE(
      captured->text().find("Got an error when trying to send OOB to SSH connection ssh: connection lost: "
                            "no reply to the keep-alive request in "),
      std::string::npos)
      << captured->text();
  // The healthy connection keeps answering and stays up.
  EXPECT_TRUE(server.waitForCount("global " + std::string(kKeepAliveRequest), server.count("global") + 5));
  EXPECT_EQ(runner.calls().size(), 2u);
  server.dropHeld();
  ASSERT_TRUE(runner.waitFinished());
}

}  // namespace
}  // namespace reversessh::testing
