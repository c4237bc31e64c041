// The transport against independent servers started here: OpenSSH's sshd, Dropbear and asyncssh, every key
// exchange, host key, cipher and MAC each offers (from its own KEXINIT), each combination over a
// connection of its own up to a "none" authentication.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "kex_methods.h"
#include "packet_cipher.h"
#include "transport_session.h"

namespace ssh {
namespace {

using testing::TransportDriver;

// These are the key type names the server helpers take, not SSH algorithm names.
// hostKeyAlgorithms() translates them, and a type it does not recognise yields no algorithm, so
// its key would go untested without a failure.
const std::vector<std::string> kHostKeyTypes = {"ed25519", "rsa", "ecdsa-256", "ecdsa-384", "ecdsa-521"};
// An algorithm missing from this list is left out of the combinations silently. The order here is
// the order in which host keys are tried.
const std::vector<std::string> kOurHostKeys = {"ssh-ed25519",         "ecdsa-sha2-nistp256",
                                               "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                               "rsa-sha2-512",        "rsa-sha2-256"};

// Intersection that keeps the order of `ours`; the order of `theirs` has no effect.
std::vector<std::string> common(const std::vector<std::string>& ours,
                                const std::vector<std::string>& theirs) {
  std::vector<std::string> out;
  for (const auto& name : ours)
    if (std::find(theirs.begin(), theirs.end(), name) != theirs.end()) out.push_back(name);
  return out;
}

// An empty `mac` marks an AEAD cipher, which authenticates packets itself.
struct Combination {
  std::string kex, hostKey, cipher, mac;
  std::string text() const { return kex + " " + hostKey + " " + cipher + (mac.empty() ? "" : " " + mac); }
};

// The signature algorithms of the server's host keys: Dropbear offers RSA's without having the key.
std::vector<std::string> hostKeyAlgorithms(const std::vector<std::string>& hostKeyTypes) {
  std::vector<std::string> out;
  for (const auto& type : hostKeyTypes) {
    if (type == "ed25519") out.push_back("ssh-ed25519");
    // One RSA key can sign with either hash, so it stands for two algorithms.
    if (type == "rsa") out.insert(out.end(), {"rsa-sha2-512", "rsa-sha2-256"});
    // "ecdsa-" is six characters long: "ecdsa-384" leaves "384" and becomes "ecdsa-sha2-nistp384".
    if (type.rfind("ecdsa-", 0) == 0) out.push_back("ecdsa-sha2-nistp" + type.substr(6));
  }
  return out;
}

// For one key exchange method: every host key with every cipher and (for the non-AEAD ones) MAC.
std::vector<Combination> combinations(const KexInit& offered, const std::string& kex,
                                      const std::vector<std::string>& hostKeyTypes) {
  std::vector<Combination> out;
  // The inner call drops algorithms the server has no key for, the outer one those it does not
  // offer. With only "ecdsa-521", the inner call leaves just "ecdsa-sha2-nistp521", whatever else
  // the server's KEXINIT names.
  for (const auto& hostKey :
       common(common(kOurHostKeys, hostKeyAlgorithms(hostKeyTypes)), offered.hostKeys)) {
    // Only the lists for the incoming direction are read, yet runCombinations() expects the same
    // cipher both ways, so this relies on the server offering it in both.
    for (const auto& cipher : common(implementedCiphers(), offered.ciphersIn)) {
      if (findCipher(cipher)->aead) {
        out.push_back({kex, hostKey, cipher, ""});
        continue;
      }
      for (const auto& mac : common(implementedMacs(), offered.macsIn))
        out.push_back({kex, hostKey, cipher, mac});
    }
  }
  return out;
}

// The ASSERT and GTEST_SKIP macros return from this function only, so a caller's loop goes on to
// its next server. `log` is a callback so that the server's log is read at the moment of a
// failure.
void runCombinations(const char* peer, int port, const std::string& kex,
                     const std::vector<std::string>& hostKeyTypes, const std::function<std::string()>& log) {
  const KexInit offered = testing::offeredBy(port);
  if (std::find(offered.kex.begin(), offered.kex.end(), kex) == offered.kex.end())
    GTEST_SKIP() << peer << " does not offer " << kex;
  const auto all = combinations(offered, kex, hostKeyTypes);
  // With no combinations the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(all.empty());
  std::set<std::string> verified;
  for (const auto& c : all) {
    SCOPED_TRACE(c.text());
    TransportSettings settings;
    // One name per list leaves the negotiation no alternative: the connection uses exactly this
    // combination or fails.
    settings.kex = {c.kex};
    settings.hostKeys = {c.hostKey};
    settings.ciphers = {c.cipher};
    // For an AEAD cipher the default MAC list stays in place, and the negotiated MAC is still
    // expected to be empty.
    if (!c.mac.empty()) settings.macs = {c.mac};
    TransportDriver driver(port, settings);
    const auto error = testing::reachUserauth(driver);
    ASSERT_FALSE(error) << error.message() << "\n" << log();
    const auto& chosen = driver.transport().algorithms();
    EXPECT_EQ(chosen.kex, c.kex);
    EXPECT_EQ(chosen.hostKey, c.hostKey);
    EXPECT_EQ(chosen.cipherIn, c.cipher);
    EXPECT_EQ(chosen.cipherOut, c.cipher);
    EXPECT_EQ(chosen.macIn, c.mac);
    verified.insert(c.text());
  }
  for (const auto& text : verified) std::cout << "verified against " << peer << ": " << text << "\n";
}

class SshdInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(SshdInterop, EveryHostKeyCipherAndMac) {
  testing::Sshd sshd({}, {}, kHostKeyTypes);
  runCombinations("sshd", sshd.port(), GetParam(), kHostKeyTypes, [&] { return sshd.log(); });
}

class DropbearInterop : public ::testing::TestWithParam<std::string> {};

// Dropbear takes four host keys at most: the fifth gets a server of its own.
TEST_P(DropbearInterop, EveryHostKeyCipherAndMac) {
  // Each server is paired with its own key list, so the second run covers only the ecdsa-521
  // combinations.
  for (const auto& keys :
       std::vector<std::vector<std::string>>{{"ed25519", "rsa", "ecdsa-256", "ecdsa-384"}, {"ecdsa-521"}}) {
    testing::Dropbear dropbear(keys);
    runCombinations("dropbear", dropbear.port(), GetParam(), keys, [&] { return dropbear.log(); });
  }
}

class AsyncsshInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(AsyncsshInterop, EveryHostKeyCipherAndMac) {
  testing::TransportFaultServer asyncssh("plain");
  runCombinations("asyncssh", asyncssh.port(), GetParam(), kHostKeyTypes, [&] { return asyncssh.log(); });
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so
// "curve25519-sha256" becomes "curve25519_sha256". Names must also stay unique: two methods
// differing only in punctuation would clash.
std::string testName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The parameters come from the implementation's own list, so a newly added method is run against
// all three servers without a change here.
INSTANTIATE_TEST_SUITE_P(Kex, SshdInterop, ::testing::ValuesIn(implementedKexMethods()), testName);
INSTANTIATE_TEST_SUITE_P(Kex, DropbearInterop, ::testing::ValuesIn(implementedKexMethods()), testName);
INSTANTIATE_TEST_SUITE_P(Kex, AsyncsshInterop, ::testing::ValuesIn(implementedKexMethods()), testName);

// Strict key exchange and ext-info with OpenSSH: both agreed, server-sig-algs read.
TEST(SshdTransport, AgreesStrictKeyExchangeAndReadsServerSigAlgs) {
  testing::Sshd sshd({}, {}, {"ed25519"});
  TransportDriver driver(sshd.port(), {});
  ASSERT_FALSE(testing::reachUserauth(driver));
  EXPECT_TRUE(driver.transport().algorithms().strictKex);
  const auto& algs = driver.transport().serverSigAlgs();
  EXPECT_NE(std::find(algs.begin(), algs.end(), "rsa-sha2-512"), algs.end());
  // The session id is the hash of the first key exchange, so 32 bytes means the default settings
  // agreed on a method using SHA-256; one with SHA-512 would give 64.
  EXPECT_EQ(driver.transport().sessionId().size(), 32u);
  EXPECT_EQ(driver.transport().serverVersion().rfind("SSH-2.0-OpenSSH", 0), 0u);
}

}  // namespace
}  // namespace ssh
