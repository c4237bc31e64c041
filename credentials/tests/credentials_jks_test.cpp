// Java key stores, from committed fixtures made by fixtures/credentials/make_fixtures.sh (a JDK is
// too slow to start for every test run).
#include <gtest/gtest.h>

#include "credentials/keystore.h"
#include "credentials/tls.h"
#include "credentials_fixture.h"
#include "jks_serialization.h"
#include "testsupport/subprocess.h"

namespace credentials {
namespace {

std::string fixture(const std::string& name) {
  return testsupport::readFile(std::string(DAROROD_SOURCE_DIR) + "/credentials/tests/fixtures/credentials/" +
                               name);
}

std::vector<std::string> typesOf(const std::vector<PemBlock>& blocks) {
  std::vector<std::string> types;
  for (const auto& block : blocks) types.push_back(block.type);
  return types;
}

TEST(JavaKeystoreTest, StoresWrittenByJavaLoadTheirKeyPair) {
  using Types = std::vector<std::string>;
  struct Case {
    const char* file;
    const char* leaf;
    const char* key;
    Types types;
  } cases[] = {
      // key entry (key, leaf, root), then the trusted root
      {"client.jks",
       "java-rsa.pem",
       "java-rsa.key",
       {"RSA PRIVATE KEY", "CERTIFICATE", "CERTIFICATE", "CERTIFICATE"}},
      // the secret-key entry ahead of them is skipped
      {"client.jceks",
       "java-ec.pem",
       "java-ec.key",
       {"EC PRIVATE KEY", "CERTIFICATE", "CERTIFICATE", "CERTIFICATE"}},
      // leaf and root of the key entry, the trusted root, the key
      {"client-java.p12",
       "java-rsa.pem",
       "java-rsa.key",
       {"CERTIFICATE", "CERTIFICATE", "CERTIFICATE", "PRIVATE KEY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string store = fixture(c.file);
    ASSERT_FALSE(store.empty());
    auto blocks = readKeystore(store);
    ASSERT_TRUE(blocks.ok());
    EXPECT_EQ(typesOf(blocks.value()), c.types);
    auto cert = buildCertificate(store);
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    credtest::expectPair(*cert.value()->getCertificate(), fixture(c.leaf), fixture(c.key),
                         c.types.size() - 1);
  }
}

TEST(JavaKeystoreTest, KeyEntryThatDoesNotOpenEndsReading) {
  std::string store = fixture("client.jks");
  // The protected key follows the JKS key-protector OID and its NULL parameters; past the 20-byte salt
  // a flipped byte breaks the SHA-1 check.
  const std::string oid("\x06\x0A\x2B\x06\x01\x04\x01\x2A\x02\x11\x01\x01", 12);
  size_t at = store.find(oid);
  ASSERT_NE(at, std::string::npos);
  store[at + oid.size() + 2 + 4 + 40] ^= 0x01;
  auto cert = buildCertificate(store);
  ASSERT_FALSE(cert.ok());
  EXPECT_NE(cert.error().message().find("failed to find"), std::string::npos) << cert.error().message();
}

// The parser sees hostile bytes: truncations and absurd lengths must end reading, not crash or
// allocate what the input does not hold (run under the address sanitizer to see the difference).
TEST(JavaKeystoreTest, TruncatedAndCorruptedStoresAreReadSafely) {
  std::string store = fixture("client.jks");
  for (size_t length = 0; length < store.size(); ++length) {
    auto blocks = readJavaKeystore(std::string_view(store).substr(0, length));
    for (const auto& block : blocks) EXPECT_LE(block.bytes.size(), length);
  }
  for (size_t offset = 4; offset + 4 <= store.size(); ++offset) {
    std::string corrupted = store;
    corrupted.replace(offset, 4, "\xFF\xFF\xFF\xFF");
    readJavaKeystore(corrupted);
  }
  // A sealed secret key is walked, never evaluated: its length is where its object graph ends, and
  // nesting beyond reason (arrays of arrays, each level a few bytes) ends the walk, not the stack.
  const std::string header("\xAC\xED\x00\x05", 4);
  EXPECT_EQ(javaSerializedLength(header + std::string("\x74\x00\x02hi", 5) + "trailing entries"), 9u);
  auto nestedArrays = [&](int levels) {
    std::string stream = header + std::string("\x75\x72\x00\x03[[B", 7) + std::string(8, '\0') +
                         std::string("\x02\x00\x00\x78\x70\x00\x00\x00\x01", 9);
    for (int i = 1; i < levels; ++i) stream += std::string("\x75\x71\x00\x7E\x00\x00\x00\x00\x00\x01", 10);
    return stream + "\x70";  // the innermost element is null
  };
  std::string shallow = nestedArrays(3);
  EXPECT_EQ(javaSerializedLength(shallow), shallow.size());
  EXPECT_EQ(javaSerializedLength(nestedArrays(100000)), 0u);
  // Every cut through the sealed secret key at the front of the JCEKS store (later cuts only repeat
  // the JKS cases and would each pay the full key derivation).
  std::string jceks = fixture("client.jceks");
  for (size_t length = 0; length < 640; ++length) {
    EXPECT_TRUE(readJavaKeystore(std::string_view(jceks).substr(0, length)).empty());
  }
}

}  // namespace
}  // namespace credentials
