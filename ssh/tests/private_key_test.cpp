// Which key texts give an authentication method, and that the method holds the key it was given.
#include <gtest/gtest.h>

#include <memory>

#include "pem_block.h"
#include "ssh/test_peers.h"

namespace ssh::testing {
namespace {

std::string publicLine(const AuthMethod& method) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(method->key(), &pub) != SSH_OK) return "";
  KeyHandle owned(pub);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK) return "";
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(pub))) + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

// "type base64" without the comment that ssh-keygen appends.
std::string withoutComment(const std::string& line) {
  const auto second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

class PrivateKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    keys_ = std::make_unique<std::vector<TestKey>>(makeKeys(*dir_));
  }
  static void TearDownTestSuite() {
    keys_.reset();
    dir_.reset();
  }
  static std::string make(const std::string& name, const std::string& command) {
    run({"/bin/sh", "-c", command + " 2>/dev/null"});
    return testsupport::readFile(dir_->file(name));
  }
  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<std::vector<TestKey>> keys_;
};

TEST_F(PrivateKeyTest, EveryUnencryptedFormatGivesAMethodWithThatKey) {
  for (const auto& key : *keys_) {
    SCOPED_TRACE(key.name);
    const auto method = PublicKeyFile(key.pem);
    ASSERT_TRUE(method);
    // The Ed25519 key from PKCS #8 is re-encoded; its public half must survive that unchanged.
    EXPECT_EQ(publicLine(method), withoutComment(key.authorizedLine));
  }
}

TEST_F(PrivateKeyTest, DsaKeysImport) {
  const std::string pem = make("dsa", "cd " + dir_->path() +
                                          " && openssl dsaparam -out p 1024 && openssl gendsa -out k p && "
                                          "openssl pkey -in k -traditional -out dsa");
  ASSERT_NE(pem.find("BEGIN DSA PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(PublicKeyFile(pem));
}

TEST_F(PrivateKeyTest, EncryptedForeignOrBrokenTextsGiveNoMethod) {
  const std::string d = dir_->path() + "/";
  const std::string rsa = (*keys_)[0].pem;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pkcs8 encrypted",
       make("e8", "openssl genpkey -algorithm ED25519 -aes256 -pass pass:secret -out " + d + "e8")},
      {"pkcs1 encrypted",
       make("e1", "openssl genrsa -traditional -aes128 -passout pass:secret -out " + d + "e1 1024")},
      {"openssh encrypted", make("eo", "ssh-keygen -q -t ed25519 -N secret -f " + d + "eo")},
      {"certificate",
       make("crt", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                       "crt.key -subj /CN=x -out " + d + "crt")},
      {"not pem", "just some text"},
      {"empty", ""},
      {"no end line", rsa.substr(0, rsa.size() / 2)},
      {"damaged body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(PublicKeyFile(text));
  }
}

TEST_F(PrivateKeyTest, OnlyTheFirstPemBlockCounts) {
  const TestKey& first = (*keys_)[0];
  const TestKey& second = (*keys_)[1];
  const auto method = PublicKeyFile("leading text\n" + first.pem + second.pem);
  ASSERT_TRUE(method);
  EXPECT_EQ(publicLine(method), withoutComment(first.authorizedLine));

  // A certificate in front hides the key behind it.
  const auto certificate =
      firstPemBlock("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + second.pem);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(certificate->type, "CERTIFICATE");
  EXPECT_FALSE(PublicKeyFile("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + second.pem));
}

}  // namespace
}  // namespace ssh::testing
