// The in-process SSH transport against OpenSSH's sshd: the test relays the transport's wire to a TCP
// connection to sshd (in the product, to the node's TLS stream), all on one io_context thread.
#include "ssh/transport_pair.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <future>
#include <memory>
#include <thread>

#include "ssh/test_peers.h"

namespace ssh::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Copies one stream into another until either side ends, then closes the destination. Both streams
// live as long as `alive` does; the handlers touch them only then. The first `singleBytes` bytes go
// one at a time. While `*paused` is set, the next read waits.
template <typename From, typename To>
void relay(From& from, To& to, std::weak_ptr<bool> alive, size_t singleBytes = 0,
           std::shared_ptr<bool> paused = nullptr,
           std::shared_ptr<std::array<char, 64 * 1024>> buf = nullptr) {
  if (!buf) buf = std::make_shared<std::array<char, 64 * 1024>>();
  if (paused && *paused) {
    auto again = std::make_shared<asio::steady_timer>(from.get_executor(), 10ms);
    again->async_wait([&from, &to, alive, singleBytes, paused, buf, again](boost::system::error_code) {
      if (!alive.expired()) relay(from, to, alive, singleBytes, paused, buf);
    });
    return;
  }
  const size_t size = singleBytes > 0 ? 1 : buf->size();
  from.async_read_some(asio::buffer(buf->data(), size), [&from, &to, alive, buf, singleBytes, paused](
                                                            boost::system::error_code ec, size_t n) {
    if (alive.expired()) return;
    if (ec) {
      boost::system::error_code ignored;
      to.close(ignored);
      return;
    }
    asio::async_write(to, asio::buffer(*buf, n),
                      [&from, &to, alive, buf, singleBytes, paused](boost::system::error_code ec2, size_t m) {
                        if (!ec2 && !alive.expired())
                          relay(from, to, alive, singleBytes - std::min(singleBytes, m), paused, buf);
                      });
  });
}

// Echoes a forwarded channel with read_some/write_some, and answers the peer's EOF with its own.
struct Echo : std::enable_shared_from_this<Echo> {
  explicit Echo(std::unique_ptr<ForwardedChannel> c) : channel(std::move(c)) {}
  void read() {
    channel->read_some(asio::buffer(buf),
                       [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                         if (ec) return self->channel->shutdown();
                         self->write(0, n);
                       });
  }
  void write(size_t off, size_t end) {
    channel->write_some(asio::buffer(buf.data() + off, end - off),
                        [self = shared_from_this(), off, end](boost::system::error_code ec, size_t n) {
                          if (ec) return;
                          if (off + n < end) return self->write(off + n, end);
                          self->read();
                        });
  }
  std::unique_ptr<ForwardedChannel> channel;
  std::array<char, 32 * 1024> buf{};
};

class PairTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyDir_ = std::make_unique<testsupport::TempDir>();
    keys_ = std::make_unique<std::vector<TestKey>>(makeKeys(*keyDir_));
    std::vector<std::string> lines;
    for (const auto& key : *keys_) {
      if (key.name != "ecdsa-openssh") lines.push_back(key.authorizedLine);  // a key sshd does not know
    }
    sshd_ = std::make_unique<Sshd>(lines);
  }
  static void TearDownTestSuite() {
    sshd_.reset();
    keys_.reset();
    keyDir_.reset();
  }
  void TearDown() override {
    asio::post(io_, [this] {
      channels_.clear();
      relayAlive_.reset();
      transport_.reset();
      boost::system::error_code ignored;
      sshdSocket_.close(ignored);
    });
    work_.reset();
    loop_.join();
  }

  AuthMethod importKey(const std::string& name) {
    for (const auto& k : *keys_) {
      if (k.name == name) return PublicKeyFile(k.pem);
    }
    throw std::runtime_error("no key " + name);
  }

  // Builds the transport, connects it to sshd through the relay and starts it; returns start's result.
  common::Error startWith(const std::string& keyName, std::chrono::milliseconds keepAlive = 0ms, int port = 0,
                          size_t singleBytes = 0) {
    if (port == 0) port = sshd_->port();
    std::promise<common::Error> started;
    asio::post(io_, [&] {
      PairTransport::Settings settings{.user = "root"};
      settings.keepAliveInterval = keepAlive;
      if (auto err = PairTransport::create(io_.get_executor(), settings, importKey(keyName), transport_)) {
        return started.set_value(err);
      }
      sshdSocket_.connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      relayAlive_ = std::make_shared<bool>(true);
      relay(transport_->wire(), sshdSocket_, relayAlive_, 0, wirePaused_);
      relay(sshdSocket_, transport_->wire(), relayAlive_, singleBytes);
      transport_->onClosed([this](common::Error why) { closed_.set_value(why); });
      transport_->onForwardedChannel(
          [](std::unique_ptr<ForwardedChannel> c) { std::make_shared<Echo>(std::move(c))->read(); });
      transport_->start([&](common::Error e) { started.set_value(e); });
    });
    return started.get_future().get();
  }

  common::Error forward(int port) {
    std::promise<common::Error> done;
    asio::post(io_, [&] {
      transport_->requestForward("127.0.0.1", port, [&](common::Error e) { done.set_value(e); });
    });
    return done.get_future().get();
  }

  static inline std::unique_ptr<testsupport::TempDir> keyDir_;
  static inline std::unique_ptr<std::vector<TestKey>> keys_;
  static inline std::unique_ptr<Sshd> sshd_;

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread loop_{[this] { io_.run(); }};
  asio::ip::tcp::socket sshdSocket_{io_};
  std::unique_ptr<PairTransport> transport_;
  std::shared_ptr<bool> relayAlive_;
  // Holds what the transport sends to sshd back while set (only touched on the loop's thread).
  std::shared_ptr<bool> wirePaused_ = std::make_shared<bool>(false);
  std::vector<std::shared_ptr<Echo>> channels_;
  std::promise<common::Error> closed_;
};

TEST_F(PairTransportTest, ForwardedChannelsEchoBytesWithEveryKeyType) {
  // RSA matters: the service hands out PKCS #1 RSA keys and OpenSSH 9.2 takes only rsa-sha2 signatures.
  for (const std::string name : {"rsa-pkcs1", "ec-sec1", "ed25519-openssh"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(startWith(name).text(), "<nil>") << sshd_->log();
    const int remotePort = testsupport::freePort();
    ASSERT_EQ(forward(remotePort).text(), "<nil>") << sshd_->log();
    // Larger than the windows on both sides, several streams at once.
    std::vector<std::future<common::Error>> streams;
    for (unsigned i = 0; i < 4; ++i) {
      streams.push_back(
          std::async(std::launch::async, [=] { return echoRoundTrip(remotePort, 5 * 1024 * 1024 + i, i); }));
    }
    for (auto& s : streams) {
      // A stalled transport would leave the device waiting for ever: ending sshd's sessions frees it.
      if (s.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "stream stalled";
        sshd_->dropConnections();
      }
      EXPECT_EQ(s.get().text(), "<nil>");
    }
    std::promise<void> dropped;
    asio::post(io_, [&] {
      relayAlive_.reset();
      transport_.reset();
      boost::system::error_code ignored;
      sshdSocket_.close(ignored);
      sshdSocket_ = asio::ip::tcp::socket(io_);
      closed_ = {};
      dropped.set_value();
    });
    dropped.get_future().get();
  }
}

TEST_F(PairTransportTest, ChannelsWaitWhileTheWireIsFullAndCarryOnOnceItDrains) {
  ASSERT_EQ(startWith("ed25519-openssh").text(), "<nil>") << sshd_->log();
  const int remotePort = testsupport::freePort();
  ASSERT_EQ(forward(remotePort).text(), "<nil>") << sshd_->log();
  // Nothing reaches sshd for a while: the echoes' answers (up to sshd's window of 2 MiB a channel)
  // are more than the pair between libssh and the wire can hold.
  asio::post(io_, [this] { *wirePaused_ = true; });
  std::vector<std::future<common::Error>> streams;
  for (unsigned i = 0; i < 12; ++i) {
    streams.push_back(std::async(std::launch::async,
                                 [=] { return echoRoundTrip(remotePort, 3 * 1024 * 1024 + i, 40 + i); }));
  }
  std::this_thread::sleep_for(2s);
  asio::post(io_, [this] { *wirePaused_ = false; });
  for (auto& s : streams) {
    if (s.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "stream stalled";
      sshd_->dropConnections();
    }
    EXPECT_EQ(s.get().text(), "<nil>");
  }
}

TEST_F(PairTransportTest, ServerBytesArrivingOneAtATimeMakeTheSameSession) {
  // The identification line, the key exchange and the first packets after it, each split anywhere.
  ASSERT_EQ(startWith("ed25519-openssh", 0ms, 0, 8 * 1024).text(), "<nil>") << sshd_->log();
  const int remotePort = testsupport::freePort();
  ASSERT_EQ(forward(remotePort).text(), "<nil>") << sshd_->log();
  EXPECT_EQ(echoRoundTrip(remotePort, 1024 * 1024, 7).text(), "<nil>");
}

TEST_F(PairTransportTest, UnknownKeyFailsAuthenticationNamingTheUser) {
  const common::Error err = startWith("ecdsa-openssh");
  EXPECT_NE(err.text().find("unable to authenticate as root"), std::string::npos) << err.text();
}

TEST_F(PairTransportTest, RefusedForwardIsAnErrorAndTheSessionStaysUp) {
  ASSERT_EQ(startWith("ed25519-openssh").text(), "<nil>");
  // sshd's own port is taken: the server refuses to listen there.
  EXPECT_NE(forward(sshd_->port()).text().find("denied"), std::string::npos);
  EXPECT_EQ(forward(testsupport::freePort()).text(), "<nil>");
}

TEST_F(PairTransportTest, ConnectionLossEndsTheSession) {
  ASSERT_EQ(startWith("ed25519-openssh").text(), "<nil>");
  auto closed = closed_.get_future();
  sshd_->dropConnections();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_NE(closed.get().text().find("connection lost"), std::string::npos);
}

TEST_F(PairTransportTest, UnansweredKeepAliveEndsTheSession) {
  // The server grants the forward, then answers nothing while the TCP connection stays open.
  FaultSshServer frozen("freeze");
  ASSERT_EQ(startWith("ed25519-openssh", 100ms, frozen.port()).text(), "<nil>");
  auto closed = closed_.get_future();
  ASSERT_EQ(forward(testsupport::freePort()).text(), "<nil>");
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_NE(closed.get().text().find("no reply to the keep-alive"), std::string::npos);
}

}  // namespace
}  // namespace ssh::testing
