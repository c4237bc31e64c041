// A channel against real SSH servers: OpenSSH's sshd for forwarding and authentication, and the
// scripted asyncssh server for refused listens, lost connections, retries, a local proxy that is
// down, keep-alives answered with failure, and a node that goes silent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "channel_runner.h"
#include "ostrellogging/backend.h"
#include "ssh/keepalive_request.h"
#include "ssh/test_peers.h"
#include "testsupport/eventually.h"

namespace channel::testing {
namespace {

using namespace std::chrono_literals;
using UserKeyPtr = std::shared_ptr<const ssh::UserKey>;
using ssh::testing::EchoServer;
using ssh::testing::FaultSshServer;
using ssh::testing::Sshd;
using ssh::testing::TestKey;

// Keeps the messages in memory as text, one per line, so that a test can search them. The lock is
// needed because the runner's loop thread may log while the test thread reads.
class CapturedLog : public ostrellogging::Backend {
 public:
  void write(const ostrellogging::Record& record) override {
    std::lock_guard lock(mutex_);
    text_ += record.message + "\n";
  }
  // Returns a copy made under the lock, so the caller can search it while more records arrive.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class SshdChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyDir_ = std::make_unique<testsupport::TempDir>();
    keys_ = std::make_unique<std::vector<TestKey>>(ssh::testing::makeKeys(*keyDir_));
    std::vector<std::string> lines;
    for (const auto& key : *keys_) lines.push_back(key.authorizedLine);
    sshd_ = std::make_unique<Sshd>(lines);
  }
  static void TearDownTestSuite() {
    sshd_.reset();
    keys_.reset();
    keyDir_.reset();
  }
  const TestKey& key(const std::string& name) {
    for (const auto& k : *keys_) {
      if (k.name == name) return k;
    }
    throw std::runtime_error("no key " + name);
  }
  RunnerOptions toSshd(int remotePort, int localPort, UserKeyPtr auth) {
    return {.serverPort = sshd_->port(),
            .remotePort = remotePort,
            .localPort = localPort,
            .auth = std::move(auth)};
  }

  static inline std::unique_ptr<testsupport::TempDir> keyDir_;
  static inline std::unique_ptr<std::vector<TestKey>> keys_;
  static inline std::unique_ptr<Sshd> sshd_;
};

TEST_F(SshdChannelTest, ForwardsBytesBothWaysAndCountsThem) {
  EchoServer echo;
  const int remotePort = testsupport::freePort();
  ChannelRunner runner(toSshd(remotePort, echo.port(), ssh::UserKey::fromPem(key("ed25519-openssh").pem)));
  ASSERT_TRUE(runner.waitEstablished(1)) << sshd_->log();
  EXPECT_EQ(runner.counters->state(), monitor::ChannelState::Up);

  const size_t big = 3 * 1024 * 1024 + 17;
  EXPECT_EQ(ssh::testing::echoRoundTrip(remotePort, 1, 1).text(), "<nil>");
  EXPECT_EQ(ssh::testing::echoRoundTrip(remotePort, big, 2).text(), "<nil>");
  EXPECT_EQ(runner.counters->connectionsTotal.load(), 2u);
  EXPECT_EQ(runner.counters->bytesToLab.load(), big + 1);
  EXPECT_EQ(runner.counters->bytesFromLab.load(), big + 1);

  sshd_->dropConnections();
  ASSERT_TRUE(runner.waitFinished());
  ASSERT_EQ(runner.calls().size(), 2u);
  EXPECT_TRUE(runner.calls()[1]);
  EXPECT_EQ(runner.counters->state(), monitor::ChannelState::GaveUp);
  // The forwarded connections end on the loop just after the channel says it gave up.
  EXPECT_TRUE(testsupport::eventually([&] { return runner.counters->connectionsActive.load() == 0; }))
      << runner.counters->connectionsActive.load() << " connections still counted";
}

TEST_F(SshdChannelTest, EveryKeyFormatAuthenticates) {
  EchoServer echo;
  for (const auto& k : *keys_) {
    SCOPED_TRACE(k.name);
    auto auth = ssh::UserKey::fromPem(k.pem);
    ASSERT_TRUE(auth);
    ChannelRunner runner(toSshd(testsupport::freePort(), echo.port(), auth));
    EXPECT_TRUE(runner.waitEstablished(1)) << (runner.calls().empty() ? "" : runner.calls()[0].message());
  }
}

TEST_F(SshdChannelTest, UnknownKeyOrNoKeyFailsAtAuthentication) {
  testsupport::TempDir dir;
  ssh::testing::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("stranger")});
  for (UserKeyPtr auth : {ssh::UserKey::fromPem(testsupport::readFile(dir.file("stranger"))), UserKeyPtr()}) {
    ChannelRunner runner(toSshd(testsupport::freePort(), 1, auth));
    ASSERT_TRUE(runner.waitFinished());
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_NE(runner.calls()[0].message().find("unable to authenticate as root"), std::string::npos)
        << runner.calls()[0].message();
  }
}

TEST_F(SshdChannelTest, SixtyFourConcurrentStreamsOfEightMiBStayByteExact) {
  EchoServer echo;
  const int remotePort = testsupport::freePort();
  ChannelRunner runner(toSshd(remotePort, echo.port(), ssh::UserKey::fromPem(key("ed25519-openssh").pem)));
  ASSERT_TRUE(runner.waitEstablished(1)) << sshd_->log();

  std::vector<std::future<common::Error>> streams;
  for (unsigned i = 0; i < 64; ++i) {
    streams.push_back(std::async(
        std::launch::async, [=] { return ssh::testing::echoRoundTrip(remotePort, 8 * 1024 * 1024, i); }));
  }
  for (unsigned i = 0; i < streams.size(); ++i) EXPECT_EQ(streams[i].get().text(), "<nil>") << "stream " << i;
}

// Base for tests against a FaultSshServer, whose comma-separated script gives one step per
// connection. The last step also serves the connections after it, which the connect counts below
// rely on.
class RetryTest : public ::testing::Test {
 protected:
  // Also stores the chosen port in remotePort_, for tests that connect to the forward themselves.
  RunnerOptions to(const FaultSshServer& server, int64_t maxRetries, int localPort = 1) {
    remotePort_ = testsupport::freePort();
    RunnerOptions options{
        .serverPort = server.port(), .remotePort = remotePort_, .localPort = localPort, .auth = {}};
    options.maxRetries = maxRetries;
    return options;
  }
  int remotePort_ = 0;
};

TEST_F(RetryTest, RefusedListenIsAFailedAttemptRepeatedMaxRetriesTimes) {
  struct Case {
    int64_t maxRetries;
    int attempts;
  };
  // The first attempt is not a repeat: 0 retries give 1 connect and no "down", 3 retries give 4
  // connects and 3 "down" reports.
  for (const Case c : {Case{0, 1}, Case{3, 4}}) {
    SCOPED_TRACE(c.maxRetries);
    FaultSshServer server("refuse");
    ChannelRunner runner(to(server, c.maxRetries));
    ASSERT_TRUE(runner.waitFinished());

    EXPECT_EQ(server.count("connect"), c.attempts);
    // The failed attempts in between reach the owner just as "down"; the single recorded call is
    // the final error.
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_NE(runner.calls()[0].message().find("tcpip-forward request denied by peer for 127.0.0.1:"),
              std::string::npos)
        << runner.calls()[0].message();
    // Every repeat was preceded by one "down" report.
    EXPECT_EQ(runner.downs(), c.maxRetries);
  }
}

TEST_F(RetryTest, LostConnectionIsRetriedAndSuccessResetsTheCount) {
  // Two failures, a success that is then lost, and three more repeats before giving up.
  FaultSshServer server("refuse,refuse,drop,refuse");
  ChannelRunner runner(to(server, 3));
  ASSERT_TRUE(runner.waitFinished(20s));

  // Connects 1 and 2 are refused, 3 comes up and is dropped, and 4 to 6 are the three repeats
  // allowed after it. Without the reset, the repeats would have run out at connect 4.
  EXPECT_EQ(server.count("connect"), 6);
  EXPECT_EQ(server.count("drop"), 1);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0]);
  EXPECT_TRUE(calls[1]);
  // One "down" for each of connects 1 to 5; the sixth ends in "gave up" instead.
  EXPECT_EQ(runner.downs(), 5);
}

TEST_F(RetryTest, ReconnectsAfterALossAndTellsTheOwnerAgain) {
  FaultSshServer server("drop,hold,refuse");
  ChannelRunner runner(to(server, 1));
  // Counts the ups so far, so it holds even if the first connection came and went before this wait
  // began.
  ASSERT_TRUE(runner.waitEstablished(2));
  ASSERT_TRUE(runner.waitDowns(1));

  // The second loss may be repeated once more, since the success reset the count.
  server.dropHeld();
  ASSERT_TRUE(runner.waitFinished());
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0]);
  EXPECT_FALSE(calls[1]);
  EXPECT_TRUE(calls[2]);
  // Connection 1 is dropped, 2 is held until dropHeld, and 3 is refused, which uses up the one
  // retry.
  EXPECT_EQ(server.count("connect"), 3);
  EXPECT_EQ(runner.downs(), 2);
  EXPECT_EQ(runner.counters->reconnects.load(), 1u);
}

TEST_F(RetryTest, StopEndsTheChannelDuringALongPause) {
  FaultSshServer server("drop");
  auto options = to(server, 1);
  options.retryPause.base = std::chrono::hours(1);
  auto runner = std::make_unique<ChannelRunner>(options);
  ASSERT_TRUE(runner->waitEstablished(1));
  ASSERT_TRUE(server.waitForCount("drop", 1));
  // The runner's end stops the channel and waits for its loop to run out.
  auto stopped = std::async(std::launch::async, [&runner] { runner.reset(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST_F(RetryTest, LocalProxyDownClosesOnlyTheForwardedConnectionAndKeepAliveGoesOn) {
  auto captured = std::make_shared<CapturedLog>();
  // A separate logger, so the captured text comes from this channel. It is declared before the
  // runner, which is given its address and so must be destroyed first.
  ostrellogging::Logger logger("test");
  logger.setBackends({captured});
  FaultSshServer server("hold");
  auto options = to(server, 0, testsupport::freePort());  // nothing listens at the local port
  options.keepAliveInterval = 50ms;
  options.logger = &logger;
  ChannelRunner runner(options);
  ASSERT_TRUE(runner.waitEstablished(1));

  // The second turn shows that the failed dial behind the first connection left the SSH connection
  // and its forward working.
  for (int i = 0; i < 2; ++i) {
    const int fd = ssh::testing::connectTo(remotePort_);
    ASSERT_GE(fd, 0);
    // Bounds recv to five seconds, as it would otherwise block for as long as the connection
    // stayed open.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the forwarded connection should be closed";
    ::close(fd);
  }
  // Keep-alives keep going although the server answers each with failure.
  EXPECT_TRUE(server.waitForCount(std::string("global ") + ssh::kKeepAliveRequest, 4))
      << server.count("global");
  EXPECT_EQ(runner.calls().size(), 1u);
  // A failure reply is still an answer, so it must not be logged as a lost connection.
  EXPECT_EQ(captured->text().find("Got an error when trying to send OOB"), std::string::npos);

  server.dropHeld();
  ASSERT_TRUE(runner.waitFinished());
  // The same text that was absent above appears once the connection is really lost, which shows
  // that the earlier search looked for the right words.
  EXPECT_NE(captured->text().find("Got an error when trying to send OOB to SSH connection ssh:"),
            std::string::npos)
      << captured->text();
}

TEST_F(RetryTest, SilentNodeCountsAsALostConnectionAfterThreeUnansweredIntervals) {
  auto captured = std::make_shared<CapturedLog>();
  ostrellogging::Logger logger("test");
  logger.setBackends({captured});
  // The first connection stops answering but stays open; the second one is fine until dropped.
  FaultSshServer server("freeze,hold,refuse");
  auto options = to(server, 1);
  options.keepAliveInterval = 300ms;  // long enough for a loaded machine to answer in time
  options.logger = &logger;
  ChannelRunner runner(options);
  ASSERT_TRUE(runner.waitEstablished(1));
  // Makes sure that the silence has begun, so the second "up" below can be put down to it.
  ASSERT_TRUE(server.waitForCount("freeze", 1));

  // Like a dropped connection: closed by us, reported down, reconnected, the count reset.
  ASSERT_TRUE(runner.waitEstablished(2)) << captured->text();
  EXPECT_TRUE(server.waitForCount("closed 1", 1));
  EXPECT_EQ(runner.downs(), 1);
  EXPECT_NE(
      captured->text().find("Got an error when trying to send OOB to SSH connection ssh: connection lost: "
                            "no reply to the keep-alive request in "),
      std::string::npos)
      << captured->text();
  // The healthy connection keeps answering and stays up.
  EXPECT_TRUE(
      server.waitForCount("global " + std::string(ssh::kKeepAliveRequest), server.count("global") + 5));
  // Still just the two "up" reports after the further keep-alives: no third connection and no
  // final error.
  EXPECT_EQ(runner.calls().size(), 2u);
  // The one retry after this loss meets the "refuse" step, so the channel gives up.
  server.dropHeld();
  ASSERT_TRUE(runner.waitFinished());
}

}  // namespace
}  // namespace channel::testing
