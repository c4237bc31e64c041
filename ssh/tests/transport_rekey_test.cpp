// Rekeying against sshd, which rekeys only once a user is authenticated: its own (RekeyLimit)
// while we send a flood, ours by bytes and by time; everything after the rekeys still works.
#include <gtest/gtest.h>

#include "ssh/user_key.h"
#include "transport_session.h"

namespace ssh {
namespace {

using namespace std::chrono_literals;
using testing::TransportDriver;

struct AuthorizedKey {
  AuthorizedKey() {
    testing::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("key")});
    key = UserKey::fromPem(testsupport::readFile(dir.file("key")));
    line = testsupport::readFile(dir.file("key.pub"));
    while (!line.empty() && line.back() == '\n') line.pop_back();
  }
  testsupport::TempDir dir;
  std::shared_ptr<const UserKey> key;
  std::string line;
};

common::Error logIn(TransportDriver& driver, const AuthorizedKey& key) {
  if (auto error = testing::requestUserauthService(driver)) return error;
  return testing::authenticateWithKey(driver, *key.key);
}

// Sends `total` bytes of IGNORE payloads, holding back while a key exchange runs, as a bulk
// sender does.
void flood(TransportDriver& driver, std::size_t total) {
  Bytes payload;
  FieldWriter w(payload);
  w.byte(2);
  w.string(Bytes(32 * 1024, 0x5a));
  for (std::size_t sent = 0; sent < total;) {
    if (driver.transport().holdingPayloads()) {
      ASSERT_FALSE(driver.pump(10));
      continue;
    }
    driver.transport().send({payload});
    sent += payload.size();
    ASSERT_FALSE(driver.pump(0));
  }
}

TEST(TransportRekey, NodeInitiatedUnderAFlood) {
  AuthorizedKey key;
  testing::Sshd sshd({key.line}, {"RekeyLimit 1M"}, {"ed25519"});
  TransportDriver driver(sshd.port(), {});
  ASSERT_FALSE(logIn(driver, key)) << sshd.log();
  flood(driver, 16 << 20);
  ASSERT_FALSE(testing::globalRequestRoundTrip(driver)) << sshd.log();
  // sshd checks its limit between the packets it handles, so how many exchanges 16 MiB give
  // depends on how far behind it is: on a loaded machine as few as five were seen.
  EXPECT_GE(driver.transport().keyExchanges(), 3u) << sshd.log();
}

TEST(TransportRekey, OursAfterRekeyBytes) {
  AuthorizedKey key;
  testing::Sshd sshd({key.line}, {}, {"ed25519"});
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes256-ctr"}) {
    SCOPED_TRACE(cipher);
    TransportSettings settings;
    settings.ciphers = {cipher};
    settings.rekeyBytes = 256 * 1024;
    TransportDriver driver(sshd.port(), settings);
    ASSERT_FALSE(logIn(driver, key)) << sshd.log();
    flood(driver, 8 << 20);
    ASSERT_FALSE(testing::globalRequestRoundTrip(driver)) << sshd.log();
    EXPECT_GE(driver.transport().keyExchanges(), 20u);
  }
}

// The packet count stands for the sequence number's wrap, which 2^31 packets would take to reach.
TEST(TransportRekey, OursAfterRekeyPackets) {
  AuthorizedKey key;
  testing::Sshd sshd({key.line}, {}, {"ed25519"});
  TransportSettings settings;
  settings.ciphers = {"chacha20-poly1305@openssh.com"};
  settings.rekeyPackets = 32;
  TransportDriver driver(sshd.port(), settings);
  ASSERT_FALSE(logIn(driver, key)) << sshd.log();
  flood(driver, 320 * 32 * 1024);
  ASSERT_FALSE(testing::globalRequestRoundTrip(driver)) << sshd.log();
  EXPECT_GE(driver.transport().keyExchanges(), 10u);
}

TEST(TransportRekey, OursAfterRekeyInterval) {
  AuthorizedKey key;
  testing::Sshd sshd({key.line}, {}, {"ed25519"});
  TransportSettings settings;
  settings.rekeyInterval = std::chrono::seconds(60);
  TransportDriver driver(sshd.port(), settings);
  ASSERT_FALSE(logIn(driver, key)) << sshd.log();
  const auto start = Transport::Clock::now();
  driver.transport().tick(start);
  driver.transport().tick(start + 59s);
  EXPECT_FALSE(driver.transport().holdingPayloads());
  driver.transport().tick(start + 61s);
  EXPECT_TRUE(driver.transport().holdingPayloads());
  // Held back until the exchange is done, then sent under the new keys.
  ASSERT_FALSE(testing::globalRequestRoundTrip(driver)) << sshd.log();
  EXPECT_EQ(driver.transport().keyExchanges(), 2u);
}

// The answers come in the order of the requests (RFC 4254 section 4): the forward's first.
TEST(TransportRekey, PayloadsHeldDuringAKeyExchangeGoOutInOrder) {
  AuthorizedKey key;
  testing::Sshd sshd({key.line}, {}, {"ed25519"});
  TransportSettings settings;
  settings.rekeyInterval = std::chrono::seconds(1);
  TransportDriver driver(sshd.port(), settings);
  ASSERT_FALSE(logIn(driver, key)) << sshd.log();
  const auto start = Transport::Clock::now();
  driver.transport().tick(start);
  driver.transport().tick(start + 2s);
  ASSERT_TRUE(driver.transport().holdingPayloads());
  Bytes forward, unknown;
  FieldWriter f(forward);
  f.byte(80);
  f.string(std::string_view("tcpip-forward"));
  f.boolean(true);
  f.string(std::string_view("127.0.0.1"));
  f.uint32(0);
  FieldWriter u(unknown);
  u.byte(80);
  u.string(std::string_view("unknown@darorod"));
  u.boolean(true);
  driver.transport().send({forward});
  driver.transport().send({unknown});
  std::vector<int> answers;
  while (answers.size() < 2) {
    auto answer = driver.next();
    ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << sshd.log();
    if ((*answer)[0] == 81 || (*answer)[0] == 82) answers.push_back((*answer)[0]);
  }
  EXPECT_EQ(answers, (std::vector<int>{81, 82}));
  EXPECT_EQ(driver.transport().keyExchanges(), 2u);
}

}  // namespace
}  // namespace ssh
