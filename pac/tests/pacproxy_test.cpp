// The routing proxy against real peers on loopback: a Python origin, a TCP echo server and
// tinyproxy as the upstream that the decision names. Decisions are injected and recorded.
#include "pac/pacproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "forwardproxy/net_client.h"
#include "ostrellogging/ostrellogging.h"
#include "testsupport/background.h"
#include "testsupport/subprocess.h"

namespace pac {
namespace {

using proxytest::Socket;
using testsupport::BackgroundProcess;

const std::string kPeers = std::string(DAROROD_SOURCE_DIR) + "/forwardproxy/tests/peers.py";

// Decisions injected by the tests: routes, failures, hosts known at once, and hosts whose
// evaluation waits until released. Every evaluation is recorded.
class Decisions {
 public:
  // Lets held evaluations go and waits until none is inside, so none outlives this object.
  ~Decisions() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waiting_ == 0; });
  }
  void route(const std::string& host, int proxyPort) {
    std::lock_guard lock(mutex_);
    auto s = std::make_shared<proxydetect::ProxySettings>();
    s->ProxyIp = "127.0.0.1";
    s->ProxyPort = std::to_string(proxyPort);
    routes_[host] = s;
  }
  void fail(const std::string& host, const std::string& message) {
    std::lock_guard lock(mutex_);
    failures_[host] = message;
  }
  // Answered without evaluation: direct.
  void know(const std::string& host) {
    std::lock_guard lock(mutex_);
    known_.insert(host);
  }
  void hold(const std::string& host) {
    std::lock_guard lock(mutex_);
    held_.insert(host);
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // True once `n` held evaluations wait at the same time.
  bool waitForHeld(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= n; });
  }
  int heldFinished() {
    std::lock_guard lock(mutex_);
    return heldFinished_;
  }
  Decider decider() {
    return Decider{
        [this](const std::string& host) -> std::optional<Decision> {
          std::lock_guard lock(mutex_);
          if (known_.count(host)) return Decision();
          return std::nullopt;
        },
        [this](const std::string& host) -> common::Result<Decision> {
          std::unique_lock lock(mutex_);
          asked_.push_back(host);
          if (held_.count(host)) {
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            --waiting_;
            ++heldFinished_;
            changed_.notify_all();
          }
          if (auto f = failures_.find(host); f != failures_.end()) return common::Error(f->second);
          auto it = routes_.find(host);
          return it == routes_.end() ? Decision() : it->second;
        },
    };
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Decision> routes_;
  std::map<std::string, std::string> failures_;
  std::set<std::string> known_, held_;
  bool released_ = false;
  int waiting_ = 0, heldFinished_ = 0;
  std::vector<std::string> asked_;
};

class LogCapture : public ostrellogging::Backend {
 public:
  LogCapture() = default;
  void write(const ostrellogging::Record& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  }
  std::vector<ostrellogging::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<ostrellogging::Record> records_;
};

class PacProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    chmod(dir_->path().c_str(), 0777);
    httpPort_ = testsupport::freePort();
    echoPort_ = testsupport::freePort();
    http6Port_ = testsupport::freePort();
    echo6Port_ = testsupport::freePort();
    tinyPort_ = testsupport::freePort();
    std::ofstream conf(dir_->file("tinyproxy.conf"));
    conf << "Port " << tinyPort_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
         << "LogLevel Connect\nLogFile \"" << dir_->file("tinyproxy.log")
         << "\"\nUser nobody\nGroup nogroup\n";
    conf.close();
    http_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "http", std::to_string(httpPort_)});
    echo_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "echo", std::to_string(echoPort_)});
    tiny_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_->file("tinyproxy.conf")});
    http6_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "http6", std::to_string(http6Port_)});
    echo6_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "echo6", std::to_string(echo6Port_)});
    for (int p : {httpPort_, echoPort_, tinyPort_}) ASSERT_TRUE(testsupport::waitForPort(p));
    for (int p : {http6Port_, echo6Port_}) ASSERT_TRUE(proxytest::waitForPort6(p));
  }
  static void TearDownTestSuite() {
    tiny_.reset();
    echo6_.reset();
    http6_.reset();
    echo_.reset();
    http_.reset();
    dir_.reset();
  }
  void SetUp() override {
    proxy_ = createPacProxy(decisions_.decider());
    ASSERT_FALSE(proxy_->listen("127.0.0.1", 0));
  }
  void TearDown() override { proxy_->close(); }

  static std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline int httpPort_ = 0, echoPort_ = 0, tinyPort_ = 0, http6Port_ = 0, echo6Port_ = 0;
  static inline std::unique_ptr<BackgroundProcess> http_, echo_, tiny_, http6_, echo6_;
  Decisions decisions_;
  std::optional<netio::Server> proxy_;
};

TEST_F(PacProxyTest, DirectConnectIsAnsweredHereAndRelayed) {
  Socket s(proxy_->port());
  // Bytes behind the CONNECT head in the first chunk are not forwarded.
  ASSERT_TRUE(
      s.send("CONNECT " + local(echoPort_) + " HTTP/1.1\r\nHost: " + local(echoPort_) + "\r\n\r\ndropped"));
  EXPECT_EQ(s.readExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(s.send("ping"));
  EXPECT_EQ(s.readExactly(4), "ping");
  EXPECT_EQ(decisions_.asked(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(PacProxyTest, DirectPlainRequestsAllGoWhereTheFirstHostLineSays) {
  Socket s(proxy_->port());
  // "Host:" without a blank; the second request names another host but rides the same route.
  ASSERT_TRUE(s.send("GET /first HTTP/1.1\r\nHost:" + local(httpPort_) + "\r\n\r\n"));
  auto first = proxytest::readResponse(s);
  EXPECT_EQ(first.body, "hello /first") << first.head;
  ASSERT_TRUE(s.send("GET /second HTTP/1.1\r\nHost: elsewhere.invalid:1\r\n\r\n"));
  EXPECT_EQ(proxytest::readResponse(s).body, "hello /second");
  EXPECT_EQ(decisions_.asked(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(PacProxyTest, DirectFailuresCloseWithoutAnswer) {
  const std::string closed = local(testsupport::freePort());
  for (const std::string& chunk : {"CONNECT " + closed + " HTTP/1.1\r\nHost: " + closed + "\r\n\r\n",
                                   "GET / HTTP/1.1\r\nHost: " + closed + "\r\n\r\n",
                                   std::string("GET / HTTP/1.1\r\nUser-Agent: t\r\n\r\n")}) {
    Socket s(proxy_->port());
    ASSERT_TRUE(s.send(chunk));
    EXPECT_EQ(s.readToEnd(), "") << chunk;
  }
  // Without any "Host:" the decision is asked for the empty host.
  EXPECT_EQ(decisions_.asked().back(), "");
}

TEST_F(PacProxyTest, ProxyRouteForwardsTheChunkAndRelaysTheUpstreamAnswer) {
  decisions_.route("127.0.0.1", tinyPort_);
  {
    Socket s(proxy_->port());
    ASSERT_TRUE(
        s.send("CONNECT " + local(echoPort_) + " HTTP/1.1\r\nHost: " + local(echoPort_) + "\r\n\r\n"));
    std::string head = s.readUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.0 200") << head;
    EXPECT_NE(head.find("tinyproxy"), std::string::npos) << head;
    ASSERT_TRUE(s.send("ping"));
    EXPECT_EQ(s.readExactly(4), "ping");
  }
  {
    Socket s(proxy_->port());
    ASSERT_TRUE(s.send("GET http://" + local(httpPort_) + "/via HTTP/1.1\r\nHost: " + local(httpPort_) +
                       "\r\nConnection: close\r\n\r\n"));
    std::string all = s.readToEnd();
    EXPECT_NE(all.find("tinyproxy"), std::string::npos) << all;
    EXPECT_NE(all.find("hello /via"), std::string::npos) << all;
  }
  EXPECT_EQ(decisions_.asked(), (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST_F(PacProxyTest, UnreachableUpstreamClosesTheClient) {
  decisions_.route("somewhere.example", testsupport::freePort());
  Socket s(proxy_->port());
  ASSERT_TRUE(s.send("CONNECT somewhere.example:443 HTTP/1.1\r\nHost: somewhere.example:443\r\n\r\n"));
  EXPECT_EQ(s.readToEnd(), "");
}

// IPv6 literals in brackets on the CONNECT line and in the Host line, and a name whose first
// address (::1 with a stock hosts file) has no listener: the next address is tried.
TEST_F(PacProxyTest, DirectRouteReachesIpv6LiteralsAndEveryAddressOfAName) {
  const std::string echo6 = "[::1]:" + std::to_string(echo6Port_);
  const std::string echo4ByName = "localhost:" + std::to_string(echoPort_);
  for (const std::string& target : {echo6, echo4ByName}) {
    Socket s(proxy_->port());
    ASSERT_TRUE(s.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(s.readExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n") << target;
    ASSERT_TRUE(s.send("ping"));
    EXPECT_EQ(s.readExactly(4), "ping") << target;
  }
  const std::string http6 = "[::1]:" + std::to_string(http6Port_);
  Socket s(proxy_->port());
  ASSERT_TRUE(s.send("GET http://" + http6 + "/v6 HTTP/1.1\r\nHost: " + http6 + "\r\n\r\n"));
  // The chunk goes on unchanged, absolute URI included.
  EXPECT_EQ(proxytest::readResponse(s).body, "hello http://" + http6 + "/v6");
  // The script is asked about the bare address.
  EXPECT_EQ(decisions_.asked(), (std::vector<std::string>{"::1", "localhost", "::1"}));
}

// A request that names the proxy's own port, directly or as the upstream a decision picks, would
// make it connect to itself and send the same bytes again without end. It is refused like an
// unreachable target. The descriptor cap bounds the test should the loop come back.
TEST_F(PacProxyTest, OwnPortIsNeverDialled) {
  const std::string own = std::to_string(proxy_->port());
  decisions_.route("self-upstream.example", proxy_->port());
  std::vector<std::string> chunks;
  for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    chunks.push_back("GET http://" + host + ":" + own + "/ HTTP/1.1\r\nHost: " + host + ":" + own +
                     "\r\n\r\n");
    chunks.push_back("CONNECT " + host + ":" + own + " HTTP/1.1\r\nHost: " + host + ":" + own + "\r\n\r\n");
  }
  chunks.push_back("CONNECT self-upstream.example:443 HTTP/1.1\r\nHost: self-upstream.example:443\r\n\r\n");
  {
    proxytest::DescriptorCap cap(512);
    for (const auto& chunk : chunks) {
      Socket s(proxy_->port());
      ASSERT_TRUE(s.send(chunk));
      EXPECT_EQ(s.readToEnd(), "") << chunk;
    }
    proxy_->close();
  }
  // One evaluation per client connection: the proxy accepted nothing but the test's connections.
  EXPECT_EQ(decisions_.asked().size(), chunks.size());
}

TEST_F(PacProxyTest, FailedDecisionClosesThatConnectionOnlyAndIsLogged) {
  auto capture = std::make_shared<LogCapture>();
  ostrellogging::_log.setBackends({capture});
  const std::string hostile = "evil\nforged\x1b[0m\"";
  decisions_.fail(hostile, "Failed to find proxy entry (execution timeout)");
  {
    Socket s(proxy_->port());
    ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: " + hostile + "\r\n\r\n"));
    EXPECT_EQ(s.readToEnd(), "");
  }
  Socket next(proxy_->port());
  ASSERT_TRUE(
      next.send("CONNECT " + local(echoPort_) + " HTTP/1.1\r\nHost: " + local(echoPort_) + "\r\n\r\n"));
  EXPECT_EQ(next.readExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ostrellogging::_log.setBackends({});
  std::vector<std::string> errors;
  for (const auto& r : capture->records())
    if (r.level == ostrellogging::Level::Error) errors.push_back(r.message);
  EXPECT_EQ(errors,
            std::vector<std::string>{"PAC decision for host \"evil\\nforged\\x1b[0m\\\"\" failed, connection "
                                     "closed: Failed to find proxy entry (execution timeout)"});
}

// A host whose decision is known is routed at once, also while every decision thread is taken by
// slow evaluations and more wait behind them.
TEST_F(PacProxyTest, KnownHostDoesNotQueueBehindSlowEvaluations) {
  decisions_.know("127.0.0.1");
  decisions_.hold("slow");
  const std::string refused = local(testsupport::freePort());
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < kDecisionThreads + 4; ++i) {
    slow.push_back(std::make_unique<Socket>(proxy_->port()));
    ASSERT_TRUE(slow.back()->send("CONNECT " + refused + " HTTP/1.1\r\nHost: slow\r\n\r\n"));
  }
  ASSERT_TRUE(decisions_.waitForHeld(kDecisionThreads));
  Socket s(proxy_->port());
  ASSERT_TRUE(s.send("CONNECT " + local(echoPort_) + " HTTP/1.1\r\nHost: " + local(echoPort_) + "\r\n\r\n"));
  EXPECT_EQ(s.readExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ASSERT_TRUE(s.send("ping"));
  EXPECT_EQ(s.readExactly(4), "ping");
  EXPECT_EQ(decisions_.heldFinished(), 0);
  decisions_.release();
  for (auto& c : slow) EXPECT_EQ(c->readToEnd(), "");
  EXPECT_EQ(decisions_.heldFinished(), kDecisionThreads + 4);
}

}  // namespace
}  // namespace pac
