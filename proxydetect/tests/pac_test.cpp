// PAC retrieval, decisions and their cache, against PAC files served over HTTP on 127.0.0.1 and
// proxies that listen (or do not) on free local ports.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "decision_cache.h"
#include "pac_decision.h"
#include "proxydetect/pac.h"
#include "proxydetect/test_peers.h"

using pactest::FileServer;
using pactest::OpenPort;
using proxydetect::ProxySettings;

namespace {

ProxySettings proxy(const std::string& ip, const std::string& port, bool secure = false) {
  ProxySettings s;
  s.ProxyIp = ip;
  s.ProxyPort = port;
  s.Secure = secure;
  return s;
}

// A stamp like "2026/12/15 04:30:00 " and the message, then nothing else.
std::string failureLine(const std::string& messageRegex) {
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + messageRegex + "\n$";
}

class PacFixture : public ::testing::Test {
 protected:
  void SetUp() override { proxydetect::resetPacStateForTesting(); }
  void TearDown() override { proxydetect::resetPacStateForTesting(); }
  // Serves `script` as pac.js and returns its address.
  std::string serve(const std::string& script, const std::string& name = "pac.js") {
    pactest::writeFile(dir_.file(name), script);
    return server_.url(name);
  }
  testsupport::TempDir dir_;
  FileServer server_{dir_.path()};
};

}  // namespace

TEST(PacDecision, AnswerTable) {
  OpenPort open1, open2;
  OpenPort closed;
  closed.close();
  const std::string p1 = open1.portText(), p2 = open2.portText(), down = closed.portText();
  struct Case {
    std::string answer;
    std::shared_ptr<ProxySettings> expected;  // nullptr = direct
  };
  auto rec = [](ProxySettings s) { return std::make_shared<ProxySettings>(s); };
  const Case cases[] = {
      {"DIRECT", nullptr},
      {"PROXY 127.0.0.1:" + p1 + "; DIRECT", nullptr},  // DIRECT anywhere wins
      {"PROXY 127.0.0.1:" + p1 + "; PROXY 127.0.0.1:" + p2, rec(proxy("127.0.0.1", p1))},
      {"PROXY 127.0.0.1:" + down + "; PROXY localhost:" + p2, rec(proxy("localhost", p2))},
      {"PROXY https://localhost:" + p1, rec(proxy("localhost", p1, true))},
      {"PROXY http://127.0.0.1:" + p1, rec(proxy("127.0.0.1", p1))},
      {"  PROXY   127.0.0.1:" + p1 + "  ", rec(proxy("127.0.0.1", p1))},
      {"PROXY 127.0.0.1:" + p1 + ":ignored", rec(proxy("127.0.0.1", p1))},
      {"SOCKS 127.0.0.1:" + p1, nullptr},  // the keyword stays part of the host
      {"PROXY 127.0.0.1", nullptr},        // no port: passed over
      {"PROXY 127.0.0.1:" + down, nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = proxydetect::decideFromPacAnswer(c.answer, proxydetect::checkSocket);
    if (!c.expected) {
      EXPECT_EQ(got, nullptr) << c.answer << " gave " << got->ToLogString();
    } else {
      ASSERT_NE(got, nullptr) << c.answer;
      EXPECT_EQ(*got, *c.expected) << c.answer;
    }
  }
}

TEST(PacDecision, EntriesAreTriedInOrderUntilOneAnswers) {
  std::vector<std::string> tried;
  auto check = [&tried](const std::string& host, const std::string& port) {
    tried.push_back(host + ":" + port);
    return host == "b";
  };
  auto got = proxydetect::decideFromPacAnswer("PROXY a:1;PROXY nope;PROXY b:2;PROXY c:3", check);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, proxy("b", "2"));
  EXPECT_EQ(tried, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST_F(PacFixture, ScriptSeesTheWholeTargetAsHostAndAnEmptyUrl) {
  OpenPort open;
  std::string pac = serve(
      "function FindProxyForURL(url, host) {\n"
      "  if (url === '' && host === 'https://svc.example') return 'PROXY 127.0.0.1:" +
      open.portText() + "';\n  return 'DIRECT';\n}\n");
  auto got = proxydetect::GetProxyFromPac(pac, "https://svc.example");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, proxy("127.0.0.1", open.portText()));
  // Another text for the same host is another key, with its own evaluation.
  EXPECT_EQ(proxydetect::GetProxyFromPac(pac, "svc.example"), nullptr);
}

TEST_F(PacFixture, DecisionsAreCachedPerTargetIncludingDirect) {
  OpenPort up;
  OpenPort later;
  const std::string downPort = later.portText();
  later.close();
  std::string pac = serve(
      "function FindProxyForURL(url, host) {\n"
      "  if (host === 'up') return 'PROXY 127.0.0.1:" +
      up.portText() +
      "';\n"
      "  return 'PROXY 127.0.0.1:" +
      downPort + "';\n}\n");
  auto upDecision = proxydetect::GetProxyFromPac(pac, "up");
  ASSERT_NE(upDecision, nullptr);
  EXPECT_EQ(proxydetect::GetProxyFromPac(pac, "down"), nullptr);  // unreachable: direct

  // Reachability changes both ways; so does the served script. Cached decisions stand.
  up.close();
  int relisten = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(downPort)));
  int one = 1;
  ::setsockopt(relisten, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool reopened =
      ::bind(relisten, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(relisten, 4) == 0;
  serve("function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:1'; }");

  auto again = proxydetect::GetProxyFromPac(pac, "up");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again, *upDecision);
  if (reopened) {
    EXPECT_EQ(proxydetect::GetProxyFromPac(pac, "down"), nullptr);
  }
  ::close(relisten);
  // parsePacFile itself never consults the cache: it evaluates the text it holds.
  EXPECT_EQ(proxydetect::parsePacFile(pac, "up"), nullptr);
}

TEST_F(PacFixture, EmptyAddressMeansDirectWithoutFetching) {
  EXPECT_EQ(proxydetect::parsePacFile("", "anything"), nullptr);
}

TEST_F(PacFixture, EmptyTextIsFetchedAgainAndRedirectsAreFollowed) {
  std::string pac = serve("");
  EXPECT_EQ(proxydetect::currentPacContent(pac), "");
  serve("function FindProxyForURL(u, h) { return 'DIRECT'; }");
  EXPECT_EQ(proxydetect::currentPacContent(pac), "function FindProxyForURL(u, h) { return 'DIRECT'; }");
  serve("changed");
  EXPECT_EQ(proxydetect::currentPacContent(pac), "function FindProxyForURL(u, h) { return 'DIRECT'; }");

  // A directory address without its slash is redirected to its index.
  std::filesystem::create_directory(dir_.file("conf"));
  pactest::writeFile(dir_.file("conf/index.html"), "redirected text");
  EXPECT_EQ(proxydetect::downloadPACFile(server_.url("conf")), "redirected text");
}

TEST_F(PacFixture, ConcurrentFirstEvaluationsAgree) {
  OpenPort open;
  std::string pac =
      serve("function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:" + open.portText() + "'; }");
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const ProxySettings>> got(6);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back(
        [&, i] { got[i] = proxydetect::GetProxyFromPac(pac, "host" + std::to_string(i % 3)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(*g, proxy("127.0.0.1", open.portText()));
  }
}

TEST_F(PacFixture, FailuresEndTheProcessWithAStampedLineOnStandardError) {
  OpenPort closed;
  const std::string nowhere = "http://127.0.0.1:" + closed.portText() + "/pac.js";
  closed.close();
  pactest::TruncatingServer truncating;
  struct Case {
    std::string name, address, message;
  };
  const Case cases[] = {
      {"unreachable server", nowhere, "Failed to download PAC file: .+"},
      {"body cut short", truncating.url(), "Failed to read PAC file content: .+"},
      {"syntax error", serve("function FindProxyForURL(url, host) {", "bad.js"),
       "Failed to parse PAC \\(SyntaxError.*\\)"},
      // An error status is no failure by itself: its body is taken as the script.
      {"missing file", server_.url("missing.js"), "Failed to parse PAC \\(SyntaxError.*\\)"},
      {"no FindProxyForURL", serve("var x = 1;", "none.js"), "Failed to find proxy entry \\(TypeError.*\\)"},
      {"throwing script", serve("function FindProxyForURL(u, h) { throw new Error('boom'); }", "throw.js"),
       "Failed to find proxy entry \\(Error: boom\\)"},
      {"empty text", serve("", "empty.js"), "Failed to find proxy entry \\(TypeError.*\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(proxydetect::GetProxyFromPac(c.address, "target"), ::testing::ExitedWithCode(1),
                failureLine(c.message));
  }
}

TEST(DecisionCache, KeepsTheMostRecentlyUsedUpToItsCapacity) {
  proxydetect::DecisionCache cache(3);
  auto via = std::make_shared<ProxySettings>(proxy("127.0.0.1", "3128"));
  cache.store("a", nullptr);
  cache.store("b", via);
  cache.store("c", nullptr);
  ASSERT_TRUE(cache.find("a"));  // used: now the most recent
  cache.store("d", via);
  EXPECT_FALSE(cache.find("b"));  // the least recently used went
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(cache.find(kept)) << kept;
  EXPECT_EQ(*cache.find("a"), nullptr);  // "direct" is held like a proxy
  // A second store for a held target replaces its decision and takes no room.
  cache.store("c", via);
  EXPECT_EQ(*cache.find("c"), via);
  EXPECT_EQ(cache.size(), 3u);
}

// Once the session runs, a PAC failure costs the one decision: it comes back as an error carrying
// the text that ends the process at start-up, nothing is cached for it, and other hosts (or a
// later attempt, for a download) go on.
TEST_F(PacFixture, RunTimeFailuresAreReturnedAndNotCached) {
  std::string pac = serve(
      "function FindProxyForURL(url, host) {\n"
      "  if (host === 'throws') throw new Error('bad host');\n"
      "  if (host === 'loops') while (true) {}\n"
      "  if (host === 'grows') { var s = 'x'; while (true) s = s + s; }\n"
      "  return 'DIRECT';\n"
      "}\n");
  struct Case {
    std::string host, messageStart;
  };
  const Case cases[] = {
      {"throws", "Failed to find proxy entry (Error: bad host)"},
      {"loops", "Failed to find proxy entry (execution timeout)"},
      {"grows", "Failed to find proxy entry ("},
  };
  for (const auto& c : cases) {
    auto got = proxydetect::tryProxyFromPac(pac, c.host);
    ASSERT_FALSE(got) << c.host;
    EXPECT_EQ(got.error().message().rfind(c.messageStart, 0), 0u) << got.error().message();
    EXPECT_FALSE(proxydetect::cachedProxyFromPac(c.host)) << c.host;
  }
  auto good = proxydetect::tryProxyFromPac(pac, "good");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good.value(), nullptr);
  EXPECT_TRUE(proxydetect::cachedProxyFromPac("good"));

  proxydetect::resetPacStateForTesting();
  auto unloadable = proxydetect::tryProxyFromPac(serve("function FindProxyForURL(", "bad.js"), "h");
  ASSERT_FALSE(unloadable);
  EXPECT_EQ(unloadable.error().message().rfind("Failed to parse PAC (SyntaxError", 0), 0u)
      << unloadable.error().message();

  proxydetect::resetPacStateForTesting();
  OpenPort later;
  const std::string port = later.portText();
  later.close();
  auto missing = proxydetect::tryProxyFromPac("http://127.0.0.1:" + port + "/pac.js", "h");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("Failed to download PAC file: ", 0), 0u)
      << missing.error().message();
  // The text is fetched again by the next decision.
  auto fetched = proxydetect::tryProxyFromPac(pac, "h");
  EXPECT_TRUE(fetched) << fetched.error().message();
}
