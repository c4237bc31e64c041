// The routing proxy against real peers on loopback: a Python origin, a TCP echo server and
// tinyproxy as the upstream that the decision names. Decisions are injected and recorded.
#include "pac/pacproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "forwardproxy/tests/net_client.h"
#include "testsupport/background.h"
#include "testsupport/subprocess.h"

namespace pac {
namespace {

using proxytest::Socket;
using testsupport::BackgroundProcess;

const std::string kPeers = std::string(DAROROD_SOURCE_DIR) + "/forwardproxy/tests/peers.py";

class Decisions {
 public:
  void route(const std::string& host, int proxyPort) {
    std::lock_guard lock(mutex_);
    auto s = std::make_shared<proxydetect::ProxySettings>();
    s->ProxyIp = "127.0.0.1";
    s->ProxyPort = std::to_string(proxyPort);
    routes_[host] = s;
  }
  Decide decide() {
    return [this](const std::string& host) -> std::shared_ptr<const proxydetect::ProxySettings> {
      std::lock_guard lock(mutex_);
      asked_.push_back(host);
      auto it = routes_.find(host);
      return it == routes_.end() ? nullptr : it->second;
    };
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const proxydetect::ProxySettings>> routes_;
  std::vector<std::string> asked_;
};

class PacProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    chmod(dir_->path().c_str(), 0777);
    httpPort_ = testsupport::freePort();
    echoPort_ = testsupport::freePort();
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
    for (int p : {httpPort_, echoPort_, tinyPort_}) ASSERT_TRUE(testsupport::waitForPort(p));
  }
  static void TearDownTestSuite() {
    tiny_.reset();
    echo_.reset();
    http_.reset();
    dir_.reset();
  }
  void SetUp() override {
    proxy_ = PacProxy::create(decisions_.decide());
    ASSERT_FALSE(proxy_->listen("127.0.0.1", 0));
  }
  void TearDown() override { proxy_->close(); }

  static std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline int httpPort_ = 0, echoPort_ = 0, tinyPort_ = 0;
  static inline std::unique_ptr<BackgroundProcess> http_, echo_, tiny_;
  Decisions decisions_;
  std::shared_ptr<PacProxy> proxy_;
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

}  // namespace
}  // namespace pac
