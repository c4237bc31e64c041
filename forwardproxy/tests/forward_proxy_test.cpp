// The forward proxy against real peers on loopback: curl and raw sockets as clients, a Python
// origin (plain and TLS), a TCP echo server and squid as the upstream proxy.
#include "forwardproxy/forward_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "forwardproxy/net_client.h"
#include "testsupport/background.h"
#include "testsupport/squid.h"
#include "testsupport/subprocess.h"
#include "trustroots/extra_cas.h"

namespace forwardproxy {
namespace {

using proxytest::Socket;
using testsupport::BackgroundProcess;
using testsupport::runProcess;

// The suite set-up runs this script with a mode (http, https, echo, http6 or echo6) and a port as
// arguments; https also takes a certificate and a key. The path points into the source tree, so
// the test binary needs that tree at run time.
const std::string kPeers = std::string(DAROROD_SOURCE_DIR) + "/forwardproxy/tests/peers.py";

// A host name other than "localhost" that /etc/hosts maps to 127.0.0.1: not loopback by name,
// so upstream and NO_PROXY rules apply to it, yet it never leaves the machine.
std::optional<std::string> loopbackAlias() {
  // If the file cannot be opened, getline fails at once and the result is nullopt, just as when no
  // name qualifies. Callers must then leave out what depends on an alias.
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line);
    std::string ip, name;
    if (!(words >> ip) || ip != "127.0.0.1") continue;
    while (words >> name)
      if (name != "localhost" && name.find('.') == std::string::npos) return name;
  }
  return std::nullopt;
}

// sha256sum prints 64 hex digits followed by the file name, so the first 64 characters are the
// digest, in the form the origin's /upload answer is compared with.
std::string sha256File(const std::string& path) {
  auto r = runProcess({"/usr/bin/sha256sum", path});
  return r.out.substr(0, 64);
}

// Sets variables while the proxy is created (it reads them then) and restores them afterwards.
class ScopedEnv {
 public:
  // All six spellings are cleared before vars is applied, so proxy settings of the machine running
  // the tests cannot leak in. Only these six are saved, so a variable of another name passed in
  // vars would stay set after the destructor.
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid after that. nullopt records "was not set", which differs from "was set to an
      // empty string".
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was absent before is removed again rather than left empty. The void casts
    // discard the int results of both branches.
    for (const auto& [k, v] : saved_) v ? (void)setenv(k.c_str(), v->c_str(), 1) : (void)unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Collects the proxy's log lines for a test. The sink may run on another thread than the test, so
// each access to the vector takes the mutex.
class Lines {
 public:
  LogSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Returns a copy, so callers can loop over it without holding the lock while further lines are
  // being appended.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Polls up to 100 times with 50 ms between tries, so it gives up after about five seconds. Each
  // try searches from the first line, so a line logged before the call is found too; part may
  // stand anywhere within a line.
  bool waitFor(const std::string& part) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& l : get())
        if (l.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The peers and certificates are static and shared by the tests of a suite, while each test
// creates its own proxies through start() and TearDown closes them. UpstreamTest builds on this
// fixture and adds squid.
class ForwardProxyTest : public ::testing::Test {
 protected:
  // Runs once for this suite and again for UpstreamTest, which calls it from its own set-up. Ports
  // and peer processes are renewed each time; the certificates are not.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    // certDir_ doubles as the "already done" flag. TearDownTestSuite leaves it alone, so the
    // second suite finds the same files and SSL_CERT_FILE still names an existing one. Resetting
    // it there would create new certificates that the roots already loaded do not know.
    if (!certDir_) {
      // Once per process: the proxy loads its trust roots once, like any long-running client.
      certDir_ = std::make_unique<testsupport::TempDir>();
      cert_ = certDir_->file("cert.pem");
      key_ = certDir_->file("key.pem");
      auto gen =
          runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                      "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key_, "-out", cert_});
      ASSERT_EQ(gen.status, 0) << gen.err;
      // Stays set for the rest of the process: ScopedEnv saves and clears the proxy variables
      // only.
      setenv("SSL_CERT_FILE", cert_.c_str(), 1);
      // A second, unrelated CA that only --cacert trusts.
      extraCert_ = certDir_->file("extra-cert.pem");
      extraKey_ = certDir_->file("extra-key.pem");
      gen = runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=extra", "-addext",
                        "subjectAltName=DNS:localhost", "-keyout", extraKey_, "-out", extraCert_});
      ASSERT_EQ(gen.status, 0) << gen.err;
      // A false result means success here, as with listen() further down: what comes back converts
      // to true only when it carries an error.
      ASSERT_FALSE(trustroots::loadExtraCas(extraCert_));
    }
    httpPort_ = testsupport::freePort();
    httpsPort_ = testsupport::freePort();
    echoPort_ = testsupport::freePort();
    http6Port_ = testsupport::freePort();
    echo6Port_ = testsupport::freePort();
    http6_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "http6", std::to_string(http6Port_)});
    echo6_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "echo6", std::to_string(echo6Port_)});
    http_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "http", std::to_string(httpPort_)});
    https_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/python3", kPeers, "https", std::to_string(httpsPort_), cert_, key_});
    echo_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "echo", std::to_string(echoPort_)});
    extraHttpsPort_ = testsupport::freePort();
    extraHttps_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/python3", kPeers, "https", std::to_string(extraHttpsPort_), extraCert_, extraKey_});
    // The peers start side by side and are waited for together, after the last launch. Without the
    // wait the first tests could meet a port on which nothing listens yet. The IPv6 peers have a
    // probe of their own.
    for (int p : {httpPort_, httpsPort_, echoPort_, extraHttpsPort_})
      ASSERT_TRUE(testsupport::waitForPort(p));
    for (int p : {http6Port_, echo6Port_}) ASSERT_TRUE(proxytest::waitForPort6(p));
  }
  static void TearDownTestSuite() {
    echo6_.reset();
    http6_.reset();
    echo_.reset();
    https_.reset();
    extraHttps_.reset();
    http_.reset();
    dir_.reset();
  }

  // The environment is changed only while this function runs, which is enough because the proxy
  // reads it on creation. Port 0 lets the system pick a free port, which callers get from port().
  // A failed listen marks the test as failed, but the handle is still returned.
  netio::Server start(const std::map<std::string, std::string>& env = {}, bool verbose = false,
                      LogSink sink = nullptr) {
    ScopedEnv scoped(env);
    auto proxy = createForwardProxy(Options{verbose, std::move(sink)});
    EXPECT_FALSE(proxy.listen("127.0.0.1", 0));
    proxies_.push_back(proxy);
    return proxy;
  }
  // Also closes proxies that a test has closed itself, as OwnPortIsNeverDialled does, so a second
  // close() has to be harmless.
  void TearDown() override {
    for (auto& p : proxies_) p.close();
  }

  static std::string proxyArg(const netio::Server& p) {
    return "http://127.0.0.1:" + std::to_string(p.port());
  }
  // The default host is loopback, which plain requests reach without the upstream. Tests that want
  // the upstream used pass the name from loopbackAlias() instead.
  static std::string origin(const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(httpPort_);
  }

  // dir_ holds the upload and download files of one suite and goes with it; certDir_ lasts for the
  // whole process.
  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<testsupport::TempDir> certDir_;
  static inline std::string cert_, key_, extraCert_, extraKey_;
  static inline int httpPort_ = 0, httpsPort_ = 0, echoPort_ = 0, http6Port_ = 0, echo6Port_ = 0,
                    extraHttpsPort_ = 0;
  static inline std::unique_ptr<BackgroundProcess> http_, https_, echo_, http6_, echo6_, extraHttps_;
  // Not static: gtest builds a new fixture object for each test, so every test starts with an
  // empty list.
  std::vector<netio::Server> proxies_;
};

TEST_F(ForwardProxyTest, PlainGetCopiesStatusEveryHeaderValueAndBody) {
  auto proxy = start();
  // With -i curl prints the head before the body, so one string shows both. The two X-Multi lines
  // must come out separate, adjacent and in order; a proxy that merged them into one value would
  // fail the check.
  auto r = runProcess({"/usr/bin/curl", "-sS", "-i", "-x", proxyArg(proxy), origin() + "/hello?x=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Multi: one\r\nX-Multi: two\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("\r\n\r\n") + 4), "hello /hello?x=1");
}

TEST_F(ForwardProxyTest, KeepAliveCarriesSeveralRequestsAndStripsHopHeaders) {
  // The origin answers /headers with the path and the fields it received as JSON, so the checks
  // below see the request as the proxy sent it on. The loop number in the path shows that each
  // answer belongs to its own request.
  auto proxy = start();
  Socket s(proxy.port());
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 3; ++i) {
    std::string host = "127.0.0.1:" + std::to_string(httpPort_);
    ASSERT_TRUE(
        s.send("GET " + origin() + "/headers/" + std::to_string(i) + " HTTP/1.1\r\nHost: " + host +
               "\r\nAccept-Encoding: gzip\r\nProxy-Connection: keep-alive\r\n"
               "Proxy-Authorization: Basic c2VjcmV0\r\nConnection: keep-alive\r\nX-Kept: yes\r\n\r\n"));
    auto r = proxytest::readResponse(s);
    ASSERT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK") << r.head;
    EXPECT_NE(r.body.find("\"path\": \"/headers/" + std::to_string(i) + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("[\"X-Kept\", \"yes\"]"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("[\"Host\", \"" + host + "\"]"), std::string::npos) << r.body;
    // Connection is searched with its quotes so that it matches that whole field name only, not
    // the tail of a longer one.
    for (const char* gone : {"Accept-Encoding", "Proxy-Connection", "Proxy-Authorization", "\"Connection\""})
      EXPECT_EQ(r.body.find(gone), std::string::npos) << gone << " in " << r.body;
  }
}

// The fields of each exchange live in memory the connection reuses for the next one: heads that
// fit it, and heads either way that overflow it by far, follow one another on one connection, some
// answers after interim ones. Every field must arrive in order with its own exchange's value.
TEST_F(ForwardProxyTest, KeepAliveCarriesHeadsOfEverySizeBothWays) {
  struct Case {
    const char* what;
    int requestFields;
    size_t requestPad;
    int answerFields;
    size_t answerPad;
    int interim;  // 103 answers before the final one
  };
  // The order matters, because each case runs on the connection the previous one left behind.
  // "small after overflow", for example, sends two short fields after an answer with 40 fields and
  // a 3000-byte value, so anything left over from that answer would show.
  const Case cases[] = {
      {"small", 1, 0, 0, 0, 0},
      {"request overflows", 40, 3000, 0, 0, 0},
      {"answer overflows", 1, 0, 40, 3000, 0},
      {"small after overflow", 2, 0, 2, 0, 0},
      {"both overflow by several blocks", 60, 5000, 60, 5000, 0},
      {"interim answers", 1, 0, 0, 0, 3},
      {"interim answers, both overflow", 30, 2000, 30, 2000, 2},
      {"small at the end", 1, 0, 1, 0, 0},
  };
  auto proxy = start();
  Socket s(proxy.port());
  ASSERT_TRUE(s.ok());
  const std::string host = "127.0.0.1:" + std::to_string(httpPort_);
  for (size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    const std::string tag = "c" + std::to_string(c);
    // The tag goes out in the path, the request values and, through the query, the answer values.
    // Case 1 uses "c1" throughout, so a value carried over from case 0 would read "c0-0" and not
    // match.
    const std::string path = "/headers/" + tag + "?tag=" + tag + "&fields=" + std::to_string(k.answerFields) +
                             "&pad=" + std::to_string(k.answerPad) + "&interim=" + std::to_string(k.interim);
    std::string head = "GET " + origin() + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    std::string arrived;  // as the origin lists them
    // Extends the head to send and the list expected back in step. The first field gives
    // ["X-Request-0", "c1-0"] and later ones are joined with a comma and a space. Looking for the
    // whole list as one string checks the order too, and that nothing was slipped in between.
    auto add = [&](const std::string& name, const std::string& value) {
      head += name + ": " + value + "\r\n";
      arrived += (arrived.empty() ? "[\"" : ", [\"") + name + "\", \"" + value + "\"]";
    };
    for (int i = 0; i < k.requestFields; ++i)
      add("X-Request-" + std::to_string(i), tag + "-" + std::to_string(i));
    if (k.requestPad) add("X-Request-Pad", std::string(k.requestPad, 'r'));
    ASSERT_TRUE(s.send(head + "\r\n"));

    std::string answered;
    for (int i = 0; i < k.answerFields; ++i)
      answered += "X-Answer-" + std::to_string(i) + ": " + tag + "-" + std::to_string(i) + "\r\n";
    if (k.answerPad) answered += "X-Answer-Pad: " + std::string(k.answerPad, 'a') + "\r\n";
    auto r = proxytest::readResponse(s);
    // The 17 characters include the line break, so the status line must end there. In the interim
    // cases as well, the head checked must be the final 200 and not a 103.
    ASSERT_EQ(r.head.substr(0, 17), "HTTP/1.1 200 OK\r\n") << k.what << ": " << r.head;
    // The answer fields must stand in one unbroken run. When a case asks for none, answered is
    // empty and this only requires a line break in the head.
    EXPECT_NE(r.head.find("\r\n" + answered), std::string::npos) << k.what << ": " << r.head;
    EXPECT_NE(r.body.find("\"path\": \"" + path + "\""), std::string::npos) << k.what << ": " << r.body;
    EXPECT_NE(r.body.find("[\"Host\", \"" + host + "\"]"), std::string::npos) << k.what << ": " << r.body;
    EXPECT_NE(r.body.find(arrived), std::string::npos) << k.what << ": " << r.body;
  }
}

TEST_F(ForwardProxyTest, ChunkedPostOf64MiBArrivesByteExact) {
  std::string file = dir_->file("upload.bin");
  {
    // 67108864 is 64 * 1024 * 1024. The content is random, so a lost, repeated or swapped piece
    // changes the digest that the origin returns after the byte count.
    auto r = runProcess({"/bin/sh", "-c", "head -c 67108864 /dev/urandom > " + file});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto proxy = start();
  auto r = runProcess({"/usr/bin/curl", "-sS", "-x", proxyArg(proxy), "-H", "Transfer-Encoding: chunked",
                       "--data-binary", "@" + file, origin() + "/upload"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "67108864 " + sha256File(file));
}

TEST_F(ForwardProxyTest, ResponseWithoutLengthIsStreamedWhole) {
  auto proxy = start();
  std::string file = dir_->file("download.bin");
  // -D - sends the head to standard output while -o puts the body in the file, so r.out holds the
  // head alone and the file size is the exact body size.
  auto r = runProcess(
      {"/usr/bin/curl", "-sS", "-D", "-", "-o", file, "-x", proxyArg(proxy), origin() + "/stream?n=5000000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
  std::string got = testsupport::readFile(file);
  ASSERT_EQ(got.size(), 5000000u);
  // Byte i of the stream is i % 256. The step 4099 is 16 * 256 + 3, so the expected samples run 0,
  // 3, 6 and so on, and a body shifted by a few bytes fails at the first sample. About 1220
  // samples cover the 5000000 bytes.
  for (size_t i = 0; i < got.size(); i += 4099) ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 256) << i;
}

// Bodies of known length larger than one chunk are copied past the parser: each must end at its
// length exactly, leave both connections ready for the next request, keep a server connection only
// when nothing follows the answer, and fail as a cut-short body when the server stops early.
TEST_F(ForwardProxyTest, LargeBodiesOfKnownLengthArriveExactAndKeepTheConnection) {
  Lines lines;
  auto proxy = start({}, true, lines.sink());
  Socket s(proxy.port());
  ASSERT_TRUE(s.ok());
  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(httpPort_) + "\r\n\r\n";
  // 65537 is 64 KiB plus one byte and 3000001 is far larger. Neither is a round size, so the last
  // piece copied is a partial one.
  for (size_t n : {65537u, 3000001u}) {
    ASSERT_TRUE(s.send("GET " + origin() + "/bytes?n=" + std::to_string(n) + " HTTP/1.1" + host));
    auto r = proxytest::readResponse(s);
    ASSERT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK") << r.head;
    ASSERT_EQ(r.body.size(), n);
    for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(static_cast<unsigned char>(r.body[i]), i % 256) << i;
  }
  // The same client connection and the kept server connection carry the next request.
  ASSERT_TRUE(s.send("GET " + origin() + "/after HTTP/1.1" + host));
  EXPECT_EQ(proxytest::readResponse(s).body, "hello /after");

  std::string file = dir_->file("upload-length.bin");
  auto made = runProcess({"/bin/sh", "-c", "head -c 5000000 /dev/urandom > " + file});
  ASSERT_EQ(made.status, 0) << made.err;
  // Without the chunked header of the earlier upload test curl announces a Content-Length, so this
  // covers a request body of known length.
  auto r = runProcess(
      {"/usr/bin/curl", "-sS", "-x", proxyArg(proxy), "--data-binary", "@" + file, origin() + "/upload"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "5000000 " + sha256File(file));

  // A server that sends more than it announced: the surplus must not become the next answer.
  Socket surplus(proxy.port());
  // The origin announces 100000 bytes and sends seven more. Were that server connection used
  // again, the seven bytes would be read as the start of the answer to /next. The client's own
  // connection must survive, as the next request goes out on it.
  ASSERT_TRUE(surplus.send("GET " + origin() + "/bytes?n=100000&extra=7 HTTP/1.1" + host));
  EXPECT_EQ(proxytest::readResponse(surplus).body.size(), 100000u);
  ASSERT_TRUE(surplus.send("GET " + origin() + "/next HTTP/1.1" + host));
  EXPECT_EQ(proxytest::readResponse(surplus).body, "hello /next");

  Socket cut(proxy.port());
  ASSERT_TRUE(cut.send("GET " + origin() + "/bytes?n=1000000&cut=400000 HTTP/1.1" + host));
  const std::string head = cut.readUntil("\r\n\r\n");
  ASSERT_NE(head.find("Content-Length: 1000000"), std::string::npos) << head;
  size_t got = 0;
  // The head with its length of 1000000 has already gone out when the server stops, so closing
  // early is what tells the client that the body is incomplete. The loop ends on the empty string
  // that readSome() gives at the end of the stream.
  for (std::string part; !(part = cut.readSome()).empty();) got += part.size();
  EXPECT_EQ(got, 400000u);  // then the proxy closed the connection
  EXPECT_TRUE(lines.waitFor("Copied 400000 bytes to client error=partial message"));
}

TEST_F(ForwardProxyTest, HttpsTargetIsFetchedOverVerifiedTls) {
  auto proxy = start();
  Socket s(proxy.port());
  std::string authority = "localhost:" + std::to_string(httpsPort_);
  // The client speaks plain HTTP to the proxy and names an https URL, so here the proxy itself
  // makes the TLS connection and checks the certificate, unlike in a CONNECT tunnel.
  ASSERT_TRUE(s.send("GET https://" + authority + "/secure HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  auto r = proxytest::readResponse(s);
  EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK") << r.head;
  EXPECT_EQ(r.body, "hello /secure");
  // A name the certificate does not carry fails verification: 500 with the failure text.
  if (auto alias = loopbackAlias()) {
    std::string wrong = *alias + ":" + std::to_string(httpsPort_);
    ASSERT_TRUE(s.send("GET https://" + wrong + "/ HTTP/1.1\r\nHost: " + wrong + "\r\n\r\n"));
    auto bad = proxytest::readResponse(s);
    EXPECT_EQ(bad.head.substr(0, 34), "HTTP/1.1 500 Internal Server Error") << bad.head;
    EXPECT_NE(bad.body.find("certificate verify failed"), std::string::npos) << bad.body;
  }
}

TEST_F(ForwardProxyTest, HttpsTargetOfAnExtraCaIsTrustedBesideTheRoots) {
  auto proxy = start();
  Socket s(proxy.port());
  // SSL_CERT_FILE holds the other CA only: this origin verifies through the extra CAs alone.
  std::string authority = "localhost:" + std::to_string(extraHttpsPort_);
  ASSERT_TRUE(s.send("GET https://" + authority + "/extra HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
  auto r = proxytest::readResponse(s);
  EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK") << r.head << r.body;
  EXPECT_EQ(r.body, "hello /extra");
}

TEST_F(ForwardProxyTest, OriginFormRequestGetsTheNonProxyAnswer) {
  auto proxy = start();
  Socket s(proxy.port());
  // The target is a bare path, with no scheme or host. The Host field does name a server, but the
  // proxy must not take its destination from there.
  ASSERT_TRUE(s.send("GET /index.html HTTP/1.1\r\nHost: somewhere\r\n\r\n"));
  auto r = proxytest::readResponse(s);
  EXPECT_EQ(r.head.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_NE(r.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "This is a proxy server. Does not respond to non-proxy requests.\n");
}

TEST_F(ForwardProxyTest, UnreachableServerGives500WithTheFailure) {
  auto proxy = start();
  int closed = testsupport::freePort();
  // curl runs without -f, so an error status still prints the head and body that are searched
  // below.
  auto r = runProcess({"/usr/bin/curl", "-sS", "-i", "-x", proxyArg(proxy),
                       "http://127.0.0.1:" + std::to_string(closed) + "/"});
  EXPECT_NE(r.out.find("HTTP/1.1 500 Internal Server Error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connection refused"), std::string::npos) << r.out;
}

TEST_F(ForwardProxyTest, ConnectTunnelIsByteExactBothWaysWithHalfClose) {
  auto proxy = start();
  Socket s(proxy.port());
  std::string payload(1 << 20, '\0');
  // The fixed seed gives the same payload in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& c : payload) c = static_cast<char>(rng());
  // Bytes sent right behind the CONNECT head must reach the target first.
  ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(echoPort_) + " HTTP/1.1\r\n\r\nearly"));
  // The status line has 15 characters and the two line breaks four, 19 in all. Reading exactly
  // that many leaves the tunnelled bytes for the reader thread.
  EXPECT_EQ(s.readExactly(19), "HTTP/1.0 200 OK\r\n\r\n");
  std::string back;
  // Reading has to go on while the payload is sent. The echo server returns data at once, and if
  // nobody took it the buffers along the way would fill and both directions would stall.
  std::thread reader([&] { back = s.readToEnd(); });
  ASSERT_TRUE(s.send(payload));
  s.shutdownWrite();  // the echo server sees the end, closes, and that end reaches us
  reader.join();
  EXPECT_EQ(back.size(), payload.size() + 5);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(back == "early" + payload);
}

TEST_F(ForwardProxyTest, ConnectToTlsServer) {
  auto proxy = start();
  // -p makes curl open a tunnel with CONNECT and do TLS with the origin itself, so the certificate
  // is checked by curl against --cacert and the proxy just carries bytes.
  auto r = runProcess({"/usr/bin/curl", "-sS", "-p", "-x", proxyArg(proxy), "--cacert", cert_,
                       "https://localhost:" + std::to_string(httpsPort_) + "/tunnelled"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hello /tunnelled");
}

TEST_F(ForwardProxyTest, RefusedTunnelTargetGetsExact502AndClose) {
  auto proxy = start();
  Socket s(proxy.port());
  ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(testsupport::freePort()) + " HTTP/1.1\r\n\r\n"));
  // readToEnd() returns once the proxy closes, so this one comparison covers the exact bytes, the
  // absence of further fields or a body, and the close.
  EXPECT_EQ(s.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

// IPv6 literals as tunnel and request targets, and a name whose first address (::1 with a stock
// hosts file) has no listener: the next address is tried.
TEST_F(ForwardProxyTest, Ipv6LiteralsAndEveryAddressOfANameAreReached) {
  auto proxy = start();
  for (const std::string& target :
       {"[::1]:" + std::to_string(echo6Port_), "localhost:" + std::to_string(echoPort_)}) {
    Socket s(proxy.port());
    ASSERT_TRUE(s.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(s.readExactly(19), "HTTP/1.0 200 OK\r\n\r\n") << target;
    ASSERT_TRUE(s.send("ping"));
    EXPECT_EQ(s.readExactly(4), "ping") << target;
  }
  for (const std::string& authority :
       {"[::1]:" + std::to_string(http6Port_), "localhost:" + std::to_string(httpPort_)}) {
    Socket s(proxy.port());
    ASSERT_TRUE(s.send("GET http://" + authority + "/named HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    auto r = proxytest::readResponse(s);
    EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK") << authority << ": " << r.head;
    EXPECT_EQ(r.body, "hello /named") << authority;
  }
}

// A target or upstream on the proxy's own port would make it talk to itself (a tunnel through
// itself as upstream repeats without end). Such a target counts as unreachable: 502 for a tunnel,
// 500 with the refusal for a plain request, and the proxy takes in no request but the test's.
// The descriptor cap bounds the test should the loop come back.
TEST_F(ForwardProxyTest, OwnPortIsNeverDialled) {
  proxytest::DescriptorCap cap(512);
  Lines lines;
  auto proxy = start({}, /*verbose=*/true, lines.sink());
  const std::string own = std::to_string(proxy.port());
  // Counts the requests the test makes itself: two for each of the three hosts and one through the
  // looped proxy, seven in all.
  int sent = 0;
  for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    {
      Socket s(proxy.port());
      ASSERT_TRUE(s.send("CONNECT " + host + ":" + own + " HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(s.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n") << host;
    }
    Socket s(proxy.port());
    ASSERT_TRUE(s.send("GET http://" + host + ":" + own + "/ HTTP/1.1\r\nHost: " + host + ":" + own +
                       "\r\nConnection: close\r\n\r\n"));
    auto r = proxytest::readResponse(s);
    EXPECT_EQ(r.head.substr(0, 34), "HTTP/1.1 500 Internal Server Error") << host << ": " << r.head;
    EXPECT_NE(r.body.find("Connection refused"), std::string::npos) << host << ": " << r.body;
    sent += 2;
  }
  // The environment's tunnel upstream is the proxy itself.
  const int selfPort = testsupport::freePort();
  // start() does not fit here: the proxy's own port has to be in the environment before the proxy
  // exists, so it is picked beforehand instead of by listening on 0. The optional lets the server
  // outlive the block that sets the environment. It is not in proxies_, so it is closed by hand.
  std::optional<netio::Server> looped;
  {
    ScopedEnv env({{"HTTPS_PROXY", "http://localhost:" + std::to_string(selfPort)}});
    looped = createForwardProxy(Options{true, lines.sink()});
  }
  ASSERT_FALSE(looped->listen("127.0.0.1", selfPort));
  {
    Socket s(selfPort);
    // The echo server itself can be reached, so the 502 comes from the refused upstream and shows
    // that the proxy does not fall back to a direct connection.
    ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(echoPort_) + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(s.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    ++sent;
  }
  looped->close();
  proxy.close();
  // Both proxies log into the same Lines. A request is expected to leave one of these two lines,
  // so a proxy that called itself would push the count above the seven sent.
  int requests = 0;
  for (const auto& l : lines.get())
    if (l.find("INFO: Got request") != std::string::npos ||
        l.find("INFO: Accepting CONNECT") != std::string::npos)
      ++requests;
  EXPECT_EQ(requests, sent);
}

// A client that resets the connection makes the tunnel copy fail: a WARN line with the request
// number, and INFO lines only in verbose mode.
TEST_F(ForwardProxyTest, TunnelCopyFailureIsLoggedWithTheRequestCounter) {
  for (bool verbose : {false, true}) {
    Lines lines;
    auto proxy = start({}, verbose, lines.sink());
    {
      // Uses up number 1 of this proxy's counter, so the tunnel that follows must log as [002]. A
      // count that stayed at its first value would not pass.
      Socket first(proxy.port());  // request 1: an origin-form request
      ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      proxytest::readResponse(first);
    }
    Socket s(proxy.port());
    ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(echoPort_) + " HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(s.readExactly(19), "HTTP/1.0 200 OK\r\n\r\n");
    s.abort();
    // The warning has to appear in both modes; only the INFO lines depend on verbose. Waiting is
    // needed because the copy fails some time after the reset.
    ASSERT_TRUE(lines.waitFor("[002] WARN: Error copying to client: ")) << verbose;
    bool sawInfo = false;
    for (const auto& l : lines.get()) {
      EXPECT_EQ(l.back(), '\n');
      sawInfo = sawInfo || l.find("INFO: ") != std::string::npos;
    }
    // Works in both directions: a quiet proxy must log no INFO line, and a verbose one at least
    // one.
    EXPECT_EQ(sawInfo, verbose);
    if (verbose) {
      auto all = lines.get();
      EXPECT_EQ(all[0].substr(0, 23), "[001] INFO: Got request");
      EXPECT_NE(std::find(all.begin(), all.end(), "[002] INFO: Running 0 CONNECT handlers\n"), all.end());
      EXPECT_NE(std::find(all.begin(), all.end(),
                          "[002] INFO: Accepting CONNECT to 127.0.0.1:" + std::to_string(echoPort_) + "\n"),
                all.end());
    }
  }
}

TEST_F(ForwardProxyTest, ListenFailureIsReported) {
  auto first = start();
  // Created without start(), which would count the failed listen as an error. The first proxy
  // still holds the port, so this one must get an error back from listen().
  auto second = createForwardProxy({});
  auto err = second.listen("127.0.0.1", first.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("in use"), std::string::npos) << err.message();
}

// squid as the upstream of both plain requests and tunnels, chosen by the environment.
class UpstreamTest : public ForwardProxyTest {
 protected:
  // Hides the static function of the base class, so the base version has to be called by name. It
  // must come first, since the tests need its peers and the stunnel test its certificate.
  static void SetUpTestSuite() {
    ForwardProxyTest::SetUpTestSuite();
    squidDir_ = std::make_unique<testsupport::TempDir>();
    chmod(squidDir_->path().c_str(), 0777);  // squid drops to its own user
    squidPort_ = testsupport::freePort();
    std::ofstream conf(squidDir_->file("squid.conf"));
    // The hdrs format logs the method, the URL and the Proxy-Authorization that squid received,
    // with "-" when there was none; the tests search for such lines. Caching is off so that each
    // request goes on to the origin, and the zero shutdown lifetime keeps tear-down short.
    conf << "http_port 127.0.0.1:" << squidPort_ << "\npid_filename none\ncache_log "
         << squidDir_->file("cache.log")
         << "\nlogformat hdrs %rm %ru auth=%{Proxy-Authorization}>h\naccess_log stdio:"
         << squidDir_->file("access.log")
         << " hdrs\ncache deny all\nhttp_access allow all\nshutdown_lifetime 0 seconds\npinger_enable off\n"
         << "dns_nameservers 127.0.0.1\ncoredump_dir " << squidDir_->path() << "\n"
         << testsupport::squidHostsFileLine(*squidDir_);
    // Closing writes out the buffered text; squid must find the complete file when it starts.
    conf.close();
    // -N keeps squid in the foreground as a single process, so the process started here is the one
    // that tear-down ends.
    squid_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", squidDir_->file("squid.conf")});
    ASSERT_TRUE(testsupport::waitForPort(squidPort_));
  }
  // squid stops before the directory with its logs is removed, and the peers of the base fixture
  // go last, the reverse of set-up.
  static void TearDownTestSuite() {
    squid_.reset();
    squidDir_.reset();
    ForwardProxyTest::TearDownTestSuite();
  }
  // userinfo has to bring its own trailing "@", since nothing is put between it and the address.
  static std::string squidUrl(const std::string& userinfo = "") {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(squidPort_);
  }
  // squid writes a line once the exchange is over (for a tunnel: once it has closed).
  static std::string accessLog(const std::string& awaited = "") {
    std::string log;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = testsupport::readFile(squidDir_->file("access.log"));
      if (!awaited.empty() && log.find(awaited) != std::string::npos) break;
      if (awaited.empty() && i >= 2) break;
    }
    return log;
  }
  // Returns the tunnel's answer and the echoed bytes as one string, so a failed send or a refused
  // tunnel shows up as a mismatch at the caller. The socket closes on return, which is what lets
  // squid write its log line.
  static std::string echoThroughTunnel(const netio::Server& proxy) {
    Socket s(proxy.port());
    s.send("CONNECT 127.0.0.1:" + std::to_string(echoPort_) + " HTTP/1.1\r\n\r\n");
    std::string head = s.readExactly(19);
    s.send("ping");
    return head + s.readExactly(4);
  }

  static inline std::unique_ptr<testsupport::TempDir> squidDir_;
  static inline int squidPort_ = 0;
  static inline std::unique_ptr<BackgroundProcess> squid_;
};

TEST_F(UpstreamTest, PlainRequestsGoThroughHttpProxyUnlessNoProxyMatches) {
  auto alias = loopbackAlias();
  if (!alias) GTEST_SKIP() << "no loopback alias in /etc/hosts";
  std::string url = origin(*alias) + "/headers";
  auto via = start({{"HTTP_PROXY", squidUrl()}});
  auto r = runProcess({"/usr/bin/curl", "-sS", "-x", proxyArg(via), url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("squid"), std::string::npos) << "no Via from squid: " << r.out;
  EXPECT_NE(accessLog("GET " + url).find("GET " + url), std::string::npos);

  // Covers the lower-case names and a list whose second entry follows a comma and a space. The
  // "?direct" in the URL tells this request apart from the earlier one, which is already in the
  // log.
  auto excluded = start({{"http_proxy", squidUrl()}, {"no_proxy", "example.org, " + *alias}});
  r = runProcess({"/usr/bin/curl", "-sS", "-x", proxyArg(excluded), url + "?direct"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("squid"), std::string::npos) << r.out;
  EXPECT_EQ(accessLog().find("?direct"), std::string::npos);

  // Loopback targets never use the upstream.
  r = runProcess({"/usr/bin/curl", "-sS", "-x", proxyArg(via), origin() + "/headers?loopback"});
  EXPECT_EQ(r.out.find("squid"), std::string::npos) << r.out;
}

TEST_F(UpstreamTest, TunnelsUseLowerCaseHttpsProxyWithoutCredentials) {
  // The upper-case variable is set but empty, and must not keep the lower-case one from being
  // used.
  auto proxy = start({{"HTTPS_PROXY", ""}, {"https_proxy", squidUrl("user:secret@")}});
  EXPECT_EQ(echoThroughTunnel(proxy), "HTTP/1.0 200 OK\r\n\r\nping");
  // "auth=-" shows that the user part of the upstream URL was not sent on. The target is a
  // loopback address and still reaches squid, so the loopback exemption of plain requests does not
  // apply to tunnels.
  std::string line = "CONNECT 127.0.0.1:" + std::to_string(echoPort_) + " auth=-";
  std::string log = accessLog(line);
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(UpstreamTest, TunnelsIgnoreSocksUpstreamAndHttpProxy) {
  // The log grows over the whole suite, so the test compares it with this snapshot: both tunnels
  // must work and neither may add a line.
  std::string before = accessLog();
  auto socks = start({{"HTTPS_PROXY", "socks5://127.0.0.1:" + std::to_string(squidPort_)}});
  EXPECT_EQ(echoThroughTunnel(socks), "HTTP/1.0 200 OK\r\n\r\nping");
  auto httpOnly = start({{"HTTP_PROXY", squidUrl()}});
  EXPECT_EQ(echoThroughTunnel(httpOnly), "HTTP/1.0 200 OK\r\n\r\nping");
  EXPECT_EQ(accessLog(), before);
}

TEST_F(UpstreamTest, RefusedUpstreamTunnelGives502) {
  // squid cannot reach a closed port and answers 503: the client sees only the 502.
  auto proxy = start({{"HTTPS_PROXY", squidUrl()}});
  Socket s(proxy.port());
  ASSERT_TRUE(s.send("CONNECT 127.0.0.1:" + std::to_string(testsupport::freePort()) + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(s.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

// Through an upstream the target is judged here all the same, by name and by what it resolves to
// here, before the upstream is asked; a refused CONNECT gets 403 and the upstream sees nothing.
TEST_F(UpstreamTest, DestinationPolicyHoldsForTunnelsThroughTheUpstream) {
  // The second list is the one named "deny list" in the messages below. It holds an address and a
  // host name, so both kinds of match are exercised.
  auto policy = netio::DestinationPolicy::parse("", "::1, blocked.example");
  ASSERT_TRUE(policy) << policy.error().message();
  std::vector<std::string> told;
  std::mutex toldLock;
  monitor::ProxyCounters counters;
  // Stays in force for the rest of the test. The proxy is built by hand because start() has no
  // parameter for counters or destinations, and is added to proxies_ so that TearDown closes it.
  ScopedEnv scoped({{"HTTPS_PROXY", squidUrl()}});
  Options options;
  options.counters = &counters;
  options.destinations =
      std::make_shared<netio::DestinationGuard>(std::move(policy).value(), [&](const std::string& line) {
        std::lock_guard lock(toldLock);
        told.push_back(line);
      });
  auto proxy = createForwardProxy(std::move(options));
  ASSERT_FALSE(proxy.listen("127.0.0.1", 0));
  proxies_.push_back(proxy);

  const std::string before = accessLog();
  // The three targets are refused in different ways: a literal address on the list, a name that
  // resolves to a listed address, and a name that is listed itself. The second relies on localhost
  // resolving to ::1 on this machine.
  for (const std::string& target :
       {"[::1]:" + std::to_string(echo6Port_), "localhost:" + std::to_string(echoPort_),
        std::string("blocked.example:443")}) {
    Socket s(proxy.port());
    ASSERT_TRUE(s.send("CONNECT " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(s.readToEnd(), "HTTP/1.1 403 Forbidden\r\n\r\n") << target;
  }
  EXPECT_EQ(accessLog(), before);
  // A refusal counts as denied and not as an error, so the three tunnels leave the error counter
  // at zero.
  EXPECT_EQ(counters.requestsDenied.load(), 3u);
  EXPECT_EQ(counters.requestsError.load(), 0u);
  {
    std::lock_guard lock(toldLock);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[1], "Destination refused: \"localhost\" resolves to ::1, in the deny list entry \"::1\"");
    EXPECT_EQ(told[2],
              "Destination refused: \"blocked.example\" matches the deny list entry \"blocked.example\"");
  }
  // What the policy allows still goes through the upstream.
  EXPECT_EQ(echoThroughTunnel(proxy), "HTTP/1.0 200 OK\r\n\r\nping");
  EXPECT_EQ(counters.requestsOk.load(), 1u);
}

// An https upstream: stunnel terminates TLS (our test certificate, trusted through SSL_CERT_FILE)
// in front of squid.
TEST_F(UpstreamTest, HttpsUpstreamIsSpokenToOverVerifiedTls) {
  int tlsPort = testsupport::freePort();
  std::ofstream conf(squidDir_->file("stunnel.conf"));
  // The upstream URL below says localhost because the certificate carries that name. stunnel stays
  // in the foreground so that BackgroundProcess keeps hold of it, and it passes the decrypted
  // bytes to squid's ordinary port.
  conf << "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" << tlsPort
       << "\nconnect = 127.0.0.1:" << squidPort_ << "\ncert = " << cert_ << "\nkey = " << key_ << "\n";
  conf.close();
  BackgroundProcess stunnel({"/usr/bin/stunnel4", squidDir_->file("stunnel.conf")});
  ASSERT_TRUE(testsupport::waitForPort(tlsPort));
  auto proxy = start({{"HTTPS_PROXY", "https://localhost:" + std::to_string(tlsPort)}});
  EXPECT_EQ(echoThroughTunnel(proxy), "HTTP/1.0 200 OK\r\n\r\nping");
  // The line appears only once the tunnel has closed: the client's end must reach squid.
  std::string connectLine = "CONNECT 127.0.0.1:" + std::to_string(echoPort_);
  EXPECT_NE(accessLog(connectLine).find(connectLine), std::string::npos);
  if (auto alias = loopbackAlias()) {
    auto plain = start({{"HTTP_PROXY", "https://localhost:" + std::to_string(tlsPort)}});
    auto r =
        runProcess({"/usr/bin/curl", "-sS", "-x", proxyArg(plain), origin(*alias) + "/headers?tls-upstream"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("squid"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace forwardproxy
