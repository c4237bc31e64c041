// A session of our own against real servers on 127.0.0.1: OpenSSH's sshd (every user key type,
// the forward, streams both ways checked byte for byte, rekeying under load) and the scripted
// asyncssh server for the faults (a refused forward, a dropped or frozen node, data beyond the
// window, a flood of channel opens, a node that never answers).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session_harness.h"
#include "ssh/test_peers.h"

namespace ssh::testing {
namespace {

class SessionAgainstSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyDir_ = std::make_unique<testsupport::TempDir>();
    keys_ = std::make_unique<std::vector<TestKey>>(makeKeys(*keyDir_));
    std::vector<std::string> lines;
    for (const auto& key : *keys_) lines.push_back(key.authorizedLine);
    sshd_ = std::make_unique<Sshd>(lines, std::vector<std::string>{"RekeyLimit 1M"},
                                   std::vector<std::string>{"ed25519", "rsa", "ecdsa-256"});
  }
  static void TearDownTestSuite() {
    sshd_.reset();
    keys_.reset();
    keyDir_.reset();
  }
  static const TestKey& key(const std::string& name) {
    for (const auto& k : *keys_)
      if (k.name == name) return k;
    throw std::runtime_error("no key " + name);
  }

  // A session with `key`, its forward on a free port, every channel echoed; `devices` runs on a
  // thread of its own with the forwarded port, then the session is stopped.
  void withForward(const TestKey& k, const std::function<common::Error(int port)>& devices,
                   std::shared_ptr<monitor::ChannelCounters> counters = nullptr) {
    asio::io_context io;
    runUntilDone(io, [&]() -> asio::awaitable<void> {
      SessionSettings settings = sessionSettings(k.pem);
      settings.counters = counters;
      auto session = co_await connectSession(sshd_->port(), settings);
      if (!session) {
        ADD_FAILURE() << session.error().text() << "\n" << sshd_->log().substr(0, 4000);
        co_return;
      }
      const int wanted = testsupport::freePort();
      auto port = co_await (*session)->requestForward("127.0.0.1", static_cast<uint32_t>(wanted));
      if (!port) {
        ADD_FAILURE() << port.error().text();
        co_return;
      }
      EXPECT_EQ(*port, static_cast<uint32_t>(wanted));
      const auto executor = co_await asio::this_coro::executor;
      auto ended = runBeside(*session, executor);
      asio::co_spawn(executor, echoAll(*session), asio::detached);
      auto device = std::async(std::launch::async, [&] { return devices(static_cast<int>(*port)); });
      const common::Error err = co_await awaitFuture(device);
      EXPECT_FALSE(err) << err.text();
      (*session)->stop();
      auto endedFuture = ended->get_future();
      const SessionEnded why = co_await awaitFuture(endedFuture);
      EXPECT_EQ(why.reason, SessionEnd::Stopped) << why.error.text();
    }());
  }

  static inline std::unique_ptr<testsupport::TempDir> keyDir_;
  static inline std::unique_ptr<std::vector<TestKey>> keys_;
  static inline std::unique_ptr<Sshd> sshd_;
};

TEST_F(SessionAgainstSshd, EveryKeyTypeAuthenticatesAndCarriesAConnection) {
  for (const auto& k : *keys_) {
    SCOPED_TRACE(k.name);
    withForward(k, [](int port) { return echoRoundTrip(port, 256 * 1024, 1); });
  }
}

TEST_F(SessionAgainstSshd, ForwardedStreamsCountTheirBytesAndThemselves) {
  auto counters = std::make_shared<monitor::ChannelCounters>("127.0.0.1:1");
  withForward(
      key("rsa-pkcs8"),
      [&](int port) -> common::Error {
        for (unsigned i = 0; i < 3; ++i)
          if (common::Error e = echoRoundTrip(port, 1 << 20, i)) return e;
        // The echo's streams go once they have seen their end.
        for (int wait = 0; wait < 200 && counters->connectionsActive.load() > 0; ++wait)
          std::this_thread::sleep_for(10ms);
        return {};
      },
      counters);
  EXPECT_EQ(counters->connectionsTotal.load(), 3u);
  EXPECT_EQ(counters->connectionsActive.load(), 0u);
  EXPECT_EQ(counters->bytesFromLab.load(), 3u << 20);
  EXPECT_EQ(counters->bytesToLab.load(), 3u << 20);
}

// sshd rekeys every MiB: a key exchange runs under load again and again in both directions, a
// thousand times over a GiB (a sanitizer build moves less: the same code, at a tenth of the speed).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kRekeyStreamBytes = size_t{64} << 20;
#else
constexpr size_t kRekeyStreamBytes = size_t{1} << 30;
#endif

TEST_F(SessionAgainstSshd, LargeStreamsBothWaysAcrossRekeysStayByteExact) {
  withForward(key("ed25519-openssh"), [](int port) { return echoRoundTrip(port, kRekeyStreamBytes, 7); });
}

TEST_F(SessionAgainstSshd, ManyConnectionsAtOnce) {
  withForward(key("ecdsa-openssh"), [](int port) {
    std::vector<std::future<common::Error>> devices;
    for (unsigned i = 0; i < 24; ++i)
      devices.push_back(
          std::async(std::launch::async, [port, i] { return echoRoundTrip(port, 2 * 1024 * 1024, i); }));
    common::Error first;
    for (auto& d : devices) {
      common::Error e = d.get();
      if (e && !first) first = e;
    }
    return first;
  });
}

// What the process's heap holds allocated, large (mapped) blocks included.
std::size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// The heap in use before a burst of 16 MiB of IGNOREs and a while after it, with the session
// running (its keep-alive's timer ticks the transport).
asio::awaitable<std::pair<std::size_t, std::size_t>> heapAroundABurst(std::shared_ptr<Session> session) {
  auto ended = runBeside(session, co_await asio::this_coro::executor);
  co_await pause(200ms);
  const std::size_t before = heapInUse();
  session->sendIgnore(std::size_t{16} << 20);
  // The reply comes once the node has read the whole burst, however long that takes on a loaded
  // machine; then ticks after it: the first sees the burst, the later ones find only keep-alives.
  auto through = co_await session->ping();
  EXPECT_TRUE(through) << through.error().text();
  co_await pause(700ms);
  const std::size_t after = heapInUse();
  session->stop();
  auto endedFuture = ended->get_future();
  co_await awaitFuture(endedFuture);
  co_return std::pair{before, after};
}

// A burst of output (a bulk transfer, here IGNOREs) grows the session's buffers to megabytes; once
// the rounds have been small for a while (the transport's ticks), that room goes back rather than
// staying for the session's life.
TEST_F(SessionAgainstSshd, ABurstOfOutputLeavesNoRoomBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#endif
  asio::io_context io;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    SessionSettings settings = sessionSettings(key("ed25519-openssh").pem);
    // Ticks a few times a second; three intervals without a reply still end the session, so they
    // must outlast the burst on a loaded machine.
    settings.protocol.keepAliveInterval = 200ms;
    auto session = co_await connectSession(sshd_->port(), settings);
    if (!session) co_return ADD_FAILURE() << session.error().text();
    // The keep-alive, and with it the transport's ticks, start with the forward.
    auto port = co_await (*session)->requestForward("127.0.0.1", 0);
    if (!port) co_return ADD_FAILURE() << port.error().text();
    const auto [before, after] = co_await heapAroundABurst(*session);
    EXPECT_LT(after, before + (std::size_t{2} << 20))
        << "heap in use before " << before << ", after " << after;
  }());
}

// The device ends its side first: the node's EOF reaches the channel after all the data, the echo
// answers to the end and ends its own side, and the device reads every byte, then its end.
TEST_F(SessionAgainstSshd, HalfClosedConnectionsGetTheWholeAnswerThenTheirEnd) {
  withForward(key("ec-pkcs8"), [](int port) -> common::Error {
    for (int round = 0; round < 20; ++round) {
      const int fd = connectTo(port);
      if (fd < 0) return common::errorf("connect failed");
      std::string sent(100 * 1000 + round, 'a');
      for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + round) % 26);
      for (std::size_t off = 0; off < sent.size();) {
        const ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      std::string back;
      char buffer[65536];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        back.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      if (back != sent)
        return common::errorf("round {}: {} of {} bytes came back", round, back.size(), sent.size());
    }
    return {};
  });
}

TEST_F(SessionAgainstSshd, ARefusedKeyKeepsTodaysText) {
  testsupport::TempDir dir;
  const auto strangers = makeKeys(dir);
  asio::io_context io;
  const auto result = runUntilDone(io, connectSession(sshd_->port(), sessionSettings(strangers[0].pem)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "ssh: unable to authenticate as root: no offered method was accepted");
}

TEST_F(SessionAgainstSshd, ANodeThatGoesEndsRunAsLost) {
  asio::io_context io;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    auto session = co_await connectSession(sshd_->port(), sessionSettings(key("rsa-openssh").pem));
    if (!session) co_return ADD_FAILURE() << session.error().text();
    auto ended = runBeside(*session, co_await asio::this_coro::executor);
    sshd_->dropConnections();
    auto endedFuture = ended->get_future();
    const SessionEnded why = co_await awaitFuture(endedFuture);
    EXPECT_EQ(why.reason, SessionEnd::Lost) << why.error.text();
    EXPECT_TRUE(why.error.text().starts_with("ssh: connection lost: ")) << why.error.text();
  }());
}

// The doctor's measurement against sshd: pings answered with a positive round trip, an IGNORE
// burst across the rekeys of 1 MiB followed by a ping, and the session still good for a forward.
TEST_F(SessionAgainstSshd, PingsAndAnIgnoreBurstAreAnsweredAndTheSessionGoesOn) {
  asio::io_context io;
  runUntilDone(io, [&]() -> asio::awaitable<void> {
    auto session = co_await connectSession(sshd_->port(), sessionSettings(key("ed25519-openssh").pem));
    if (!session) co_return ADD_FAILURE() << session.error().text();
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await (*session)->ping();
      if (!rtt) co_return ADD_FAILURE() << rtt.error().text();
      EXPECT_GT(rtt->count(), 0);
    }
    const uint64_t rekeysBefore = (*session)->transport().keyExchanges();
    (*session)->sendIgnore(std::size_t{4} << 20);
    auto burst = co_await (*session)->ping();
    if (!burst) co_return ADD_FAILURE() << burst.error().text();
    EXPECT_GT((*session)->transport().keyExchanges(), rekeysBefore);
    auto port = co_await (*session)->requestForward("127.0.0.1", 0);
    EXPECT_TRUE(port) << port.error().text();
    (*session)->stop();
    auto after = co_await (*session)->ping();
    EXPECT_FALSE(after);
  }());
}

// --- Faults, from the scripted asyncssh server.

struct Faulty {
  asio::io_context io;
  std::unique_ptr<FaultSshServer> server;
  explicit Faulty(const std::string& script) : server(std::make_unique<FaultSshServer>(script)) {}
};

TEST(SessionFaults, ARefusedForwardKeepsTodaysText) {
  Faulty f("refuse");
  runUntilDone(f.io, [&]() -> asio::awaitable<void> {
    auto session = co_await connectSession(f.server->port(), sessionSettings(""));
    if (!session) co_return ADD_FAILURE() << session.error().text();
    const auto port = co_await (*session)->requestForward("127.0.0.1", 4321);
    EXPECT_FALSE(port);
    EXPECT_EQ(port.error().text(), "ssh: tcpip-forward request denied by peer for 127.0.0.1:4321");
  }());
}

// How run() ends against each misbehaving node, with a keep-alive of 200 ms.
struct EndCase {
  std::string script;
  SessionEnd reason;
  std::string text;  // a part of the error's text
  uint32_t peerReason = 0;
};

class SessionEnding : public ::testing::TestWithParam<EndCase> {};

TEST_P(SessionEnding, RunSaysWhy) {
  Faulty f(GetParam().script);
  runUntilDone(f.io, [&]() -> asio::awaitable<void> {
    SessionSettings settings = sessionSettings("");
    settings.protocol.keepAliveInterval = 200ms;
    auto session = co_await connectSession(f.server->port(), settings);
    if (!session) co_return ADD_FAILURE() << session.error().text();
    // Port 0: the node listens for real, and tests run side by side.
    auto port = co_await (*session)->requestForward("127.0.0.1", 0);
    if (!port) co_return ADD_FAILURE() << port.error().text();
    // Channels are taken and never read: the node's window stays where the open left it.
    std::vector<ForwardedStream> held;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<Session> s, std::vector<ForwardedStream>& keep) -> asio::awaitable<void> {
          while (auto stream = co_await s->accept()) keep.push_back(std::move(*stream));
        }(*session, held),
        asio::detached);
    const SessionEnded why = co_await (*session)->run();
    EXPECT_EQ(why.reason, GetParam().reason) << why.error.text();
    EXPECT_NE(why.error.text().find(GetParam().text), std::string::npos) << why.error.text();
    EXPECT_EQ(why.peerReason, GetParam().peerReason);
    held.clear();
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SessionEnding,
    ::testing::Values(EndCase{"drop", SessionEnd::Lost, "ssh: connection lost: "},
                      EndCase{"bye", SessionEnd::DisconnectedByPeer, "going away", 11},
                      // The node's words in an error are no DISCONNECT.
                      EndCase{"oddcipher", SessionEnd::ProtocolError, "(it offers: disconnected)"},
                      EndCase{"freeze", SessionEnd::KeepAliveUnanswered,
                              "ssh: connection lost: no reply to the keep-alive request in 0.6"},
                      EndCase{"overrun", SessionEnd::ProtocolError,
                              "ssh: the node sent more data than a channel's window allows"}),
    [](const auto& testCase) { return testCase.param.script; });

TEST(SessionFaults, AFloodOfOpensIsRefusedBeyondTheLimitAndTheSessionGoesOn) {
  Faulty f("flood");
  runUntilDone(f.io, [&]() -> asio::awaitable<void> {
    SessionSettings settings = sessionSettings("");
    settings.protocol.maxChannels = 50;
    settings.protocol.keepAliveInterval = 200ms;
    auto session = co_await connectSession(f.server->port(), settings);
    if (!session) co_return ADD_FAILURE() << session.error().text();
    // Port 0: the node listens for real, and tests run side by side.
    auto port = co_await (*session)->requestForward("127.0.0.1", 0);
    if (!port) co_return ADD_FAILURE() << port.error().text();
    const auto executor = co_await asio::this_coro::executor;
    auto ended = runBeside(*session, executor);
    // The node closes ten of the fifty it got in, so the channels here must see their end.
    asio::co_spawn(executor, echoAll(*session), asio::detached);
    auto probe = std::async(std::launch::async, [&] { return f.server->waitForCount("probe", 1, 20s); });
    EXPECT_TRUE(co_await awaitFuture(probe));
    EXPECT_EQ(f.server->count("opened 50 250"), 1);
    EXPECT_EQ(f.server->count("probe ok"), 1);
    // Keep-alives went on all along: the same session, still answering.
    EXPECT_GE(f.server->count("global keepalive@"), 2);
    (*session)->stop();
    auto endedFuture = ended->get_future();
    EXPECT_EQ((co_await awaitFuture(endedFuture)).reason, SessionEnd::Stopped);
  }());
}

// An answer written as a head and a small body in one write leaves as one data packet: sent apart,
// a node without TCP_NODELAY holds the second until the first is acknowledged, and that waits for
// the delayed-ACK timer.
TEST(SessionFaults, PiecesOfOneSmallWriteLeaveAsOnePacket) {
  Faulty f("pieces");
  runUntilDone(f.io, [&]() -> asio::awaitable<void> {
    auto session = co_await connectSession(f.server->port(), sessionSettings(""));
    if (!session) co_return ADD_FAILURE() << session.error().text();
    if (auto port = co_await (*session)->requestForward("127.0.0.1", 0); !port)
      co_return ADD_FAILURE() << port.error().text();
    const auto executor = co_await asio::this_coro::executor;
    auto ended = runBeside(*session, executor);
    auto stream = co_await (*session)->accept();
    if (!stream) co_return ADD_FAILURE() << "no forwarded channel";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string body = "hello";
    boost::system::error_code ec;
    co_await asio::async_write(*stream, std::array{asio::buffer(head), asio::buffer(body)},
                               asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_FALSE(ec) << ec.message();
    const std::string size = std::to_string(head.size() + body.size());
    auto joined = std::async(std::launch::async, [&] { return f.server->waitForCount("data " + size, 1); });
    EXPECT_TRUE(co_await awaitFuture(joined));
    EXPECT_EQ(f.server->count("data "), 1);
    (*session)->stop();
    auto endedFuture = ended->get_future();
    co_await awaitFuture(endedFuture);
  }());
}

TEST(SessionFaults, UnknownMessagesAreAnsweredWithTheirSequenceNumbersAndTheSessionGoesOn) {
  Faulty f("unknown");
  runUntilDone(f.io, [&]() -> asio::awaitable<void> {
    SessionSettings settings = sessionSettings("");
    settings.protocol.keepAliveInterval = 200ms;
    auto session = co_await connectSession(f.server->port(), settings);
    if (!session) co_return ADD_FAILURE() << session.error().text();
    if (auto port = co_await (*session)->requestForward("127.0.0.1", 0); !port)
      co_return ADD_FAILURE() << port.error().text();
    const auto executor = co_await asio::this_coro::executor;
    auto ended = runBeside(*session, executor);
    auto answered =
        std::async(std::launch::async, [&] { return f.server->waitForCount("unimplemented", 2, 20s); });
    EXPECT_TRUE(co_await awaitFuture(answered));
    EXPECT_EQ(f.server->count("unimplemented ok"), 2);
    // Keep-alives go on after the answers: the same session.
    const int before = f.server->count("global keepalive@");
    auto more = std::async(std::launch::async,
                           [&] { return f.server->waitForCount("global keepalive@", before + 2, 20s); });
    EXPECT_TRUE(co_await awaitFuture(more));
    (*session)->stop();
    auto endedFuture = ended->get_future();
    EXPECT_EQ((co_await awaitFuture(endedFuture)).reason, SessionEnd::Stopped);
  }());
}

TEST(SessionFaults, ANodeThatNeverAnswersFailsTheSetupInTime) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket accepted(io);
  silent.async_accept(accepted, [](boost::system::error_code) {});
  SessionSettings settings = sessionSettings("");
  settings.setupTimeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto result = runUntilDone(io, connectSession(silent.local_endpoint().port(), settings));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "ssh: setup timed out");
  EXPECT_TRUE(result.error().timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace ssh::testing
