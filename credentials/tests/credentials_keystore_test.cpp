// Key-store containers and the client key pair built from them.
#include <gtest/gtest.h>

#include <thread>

#include "credentials/keystore.h"
#include "credentials/tls.h"
#include "credentials_fixture.h"

namespace credentials {
namespace {

using credtest::Pki;

// Wraps arbitrary bytes in valid PEM armour with no headers. The bytes aren't checked, so a block
// can carry a genuine label over a payload that no parser accepts.
std::string pemBlock(const std::string& type, std::string bytes) {
  return encodePem({type, {}, std::move(bytes)});
}

// The ASSERT in SetUp makes gtest skip the test body when the PKI files are unusable. The
// reference is bound when the fixture is constructed, so it is already valid by the time SetUp
// runs.
class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Pki::get().ok()); }
  const Pki& pki = Pki::get();
};

TEST_F(KeystoreTest, EveryContainerLoadsTheClientPair) {
  struct Case {
    const char* name;
    std::string keystore;
    bool withIntermediate;
  } cases[] = {
      {"PEM chain then PKCS#8 key", pki.read("client.pem") + pki.read("inter.pem") + pki.read("client.key"),
       true},
      {"PEM key block first", pki.read("client.key") + pki.read("client.pem"), false},
      {"PEM PKCS#1 key", pki.read("client.pem") + pki.read("client-pkcs1.key"), false},
      {"PEM after a connection banner",
       "CONNECTED(00000003)\n" + pki.read("client.pem") + pki.read("client.key"), false},
      {"PKCS#12", pki.read("client.p12"), true},
      {"PKCS#12 with legacy algorithms", pki.read("client-legacy.p12"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = buildCertificate(c.keystore);
    // Fatal rather than EXPECT, because value() is dereferenced on the next lines; a failing
    // container therefore also ends the remaining cases.
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    ASSERT_TRUE(cert.value()->getCertificate());
    credtest::expectClientPair(*cert.value()->getCertificate(), c.withIntermediate);
  }
}

TEST_F(KeystoreTest, EcKeysLoadFromSec1PemAndFromSmallPkcs12) {
  // The key is loaded from its SEC 1 file but compared with server.key, so the two encodings must
  // decode to the same key.
  auto pem = buildCertificate(pki.read("server.pem") + pki.read("server-sec1.key"));
  ASSERT_TRUE(pem.ok()) << pem.error().text();
  credtest::expectPair(*pem.value()->getCertificate(), pki.read("server.pem"), pki.read("server.key"), 1);

  // An EC archive is small enough for its length to look like a certificate's.
  std::string archive = pki.read("server.p12");
  // A DER object of this size starts 30 82 and then two length bytes, high byte first. A third
  // byte of 0x03 thus means 0x0300 to 0x03ff, or 768 to 1023 content bytes. If a regenerated
  // archive leaves that range, this stops the test instead of letting it pass without exercising
  // the ambiguity.
  ASSERT_EQ(static_cast<uint8_t>(archive.at(2)), 0x03)
      << "the archive no longer has a certificate-like length";
  auto p12 = buildCertificate(archive);
  ASSERT_TRUE(p12.ok()) << p12.error().text();
  credtest::expectPair(*p12.value()->getCertificate(), pki.read("server.pem"), pki.read("server.key"), 1);
}

TEST_F(KeystoreTest, UnusableKeystoresFailWithTheirReason) {
  // Base64 turns every 3 bytes into 4 characters, so a payload of kMaxPemBlock bytes gives a block
  // whose text is longer than kMaxPemBlock.
  std::string junkBlock = pemBlock("JUNK", std::string(kMaxPemBlock, 'x'));
  // The cut leaves the outer DER length promising more bytes than follow. The text expected for
  // this case is the one keyPair gives for an empty block list, not an error from reading the key
  // store.
  std::string truncatedArchive = pki.read("client.p12").substr(0, 600);
  // In the malformed-block case, "-----BEGIN X-----" and its newline take 18 characters, so
  // replace(18, 1, "!") hits the first base64 character and leaves both armour lines intact. In
  // both "reading stops" cases the key follows the bad block, which is why the error is a missing
  // key.
  struct Case {
    const char* name;
    std::string keystore;
    std::string error;
  } cases[] = {
      {"empty", "", std::string(kUnknownKeystoreFormat)},
      {"three bytes", "---", std::string(kUnknownKeystoreFormat)},
      {"garbage", "garbage that is no key store", std::string(kUnknownKeystoreFormat)},
      {"PEM after a blank line", "\n" + pki.read("client.pem") + pki.read("client.key"),
       std::string(kUnknownKeystoreFormat)},
      {"PEM after attribute lines", "Bag Attributes\n" + pki.read("client.pem") + pki.read("client.key"),
       std::string(kUnknownKeystoreFormat)},
      {"DER certificate carries no key", pki.read("client.der"), "\"PRIVATE KEY\" PEM block in key input"},
      {"PKCS#7 is ignored by the key pair", pki.read("client.p7b"),
       "\"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the following types: "
       "[PKCS7]"},
      {"PEM without key", pki.read("client.pem"), "\"PRIVATE KEY\" PEM block in key input"},
      {"PEM without certificate", pki.read("client.key"), "\"CERTIFICATE\" PEM block"},
      {"key of another certificate", pki.read("client.pem") + pki.read("server.key"),
       "private key does not match public key"},
      {"reading stops at an oversized block", pki.read("client.pem") + junkBlock + pki.read("client.key"),
       "\"PRIVATE KEY\" PEM block in key input"},
      {"reading stops at a malformed block",
       pki.read("client.pem") + pemBlock("X", "y").replace(18, 1, "!") + pki.read("client.key"),
       "\"PRIVATE KEY\" PEM block in key input"},
      {"unparsable key", pki.read("client.pem") + pemBlock("RSA PRIVATE KEY", "not a key"),
       "failed to parse private key"},
      {"damaged archive yields nothing", truncatedArchive, "failed to find any PEM data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = buildCertificate(c.keystore);
    ASSERT_FALSE(cert.ok());
    EXPECT_NE(cert.error().message().find(c.error), std::string::npos) << cert.error().message();
  }
}

TEST_F(KeystoreTest, PemBlocksKeepHeadersAndSkipTextBetweenBlocks) {
  // The payload of B is split in the middle of the base64 text, so "world" only comes out if the
  // lines are joined before decoding.
  std::string text =
      "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\naGVsbG8=\n-----END A-----\n"
      "text between blocks\n"
      "-----BEGIN B-----\nd29y\nbGQ=\n-----END B-----\n";
  auto blocks = readPemBlocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "A");
  EXPECT_EQ(blocks[0].bytes, "hello");
  ASSERT_EQ(blocks[0].headers.size(), 2u);
  EXPECT_EQ(blocks[0].headers[1], (std::pair<std::string, std::string>{"DEK-Info", "AES-128-CBC,00"}));
  EXPECT_EQ(blocks[1].bytes, "world");
  // Round trip: headers written by encodePem must read back with the same names, values and order.
  EXPECT_EQ(readPemBlocks(encodePem(blocks[0]))[0].headers, blocks[0].headers);

  // A bundle skips what a key store stops at.
  std::string broken = "-----BEGIN A-----\n!!!!\n-----END A-----\n" + text;
  // The bad block comes first, so in keyStore mode the two good blocks behind it are lost as well;
  // caBundle mode drops just that one and still returns A and B.
  EXPECT_TRUE(readPemBlocks(broken, PemReading::keyStore).empty());
  EXPECT_EQ(readPemBlocks(broken, PemReading::caBundle).size(), 2u);
}

TEST_F(KeystoreTest, ReloadSwapsTheCredentialsWhole) {
  auto cert = buildCertificate(pki.read("client.pem") + pki.read("client.key"));
  ASSERT_TRUE(cert.ok());
  auto first = cert.value()->getCertificate();
  std::atomic<bool> done{false};
  // Polls without pause while the main thread reloads, so reads overlap the swaps. A failed ASSERT
  // inside the lambda returns from the lambda only, which ends the thread and leaves it joinable.
  std::thread reader([&] {
    while (!done.load()) {
      auto current = cert.value()->getCertificate();
      ASSERT_TRUE(current && current->leaf() && current->key);
    }
  });
  // EXPECT lets the loop go on after a failure, so join() is still reached; destroying a joinable
  // std::thread would terminate the process.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(cert.value()->reload().ok());
  done = true;
  reader.join();
  // Comparing pointers is meaningful because `first` still owns the old object, so its address
  // can't have been reused for a new one.
  EXPECT_NE(cert.value()->getCertificate(), first);
  credtest::expectClientPair(*first, false);  // a dial holding the old value keeps it intact
}

}  // namespace
}  // namespace credentials
