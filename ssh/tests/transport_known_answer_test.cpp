// Known answers: the RFC vectors of the primitives the transport calls, and key derivation checked
// against asyncssh's own implementation.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "kex_methods.h"
#include "key_derivation.h"
#include "openssl_objects.h"
#include "transport_test_util.h"

namespace ssh {
namespace {

using testing::hex;
using testing::unhex;

// RFC 7748 section 6.1.
TEST(KnownAnswer, X25519OfRfc7748) {
  // The private key is fixed, so the public value and the secret are known in advance and can be
  // compared with the RFC's hex.
  auto alice =
      x25519WithPrivateKey(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  EXPECT_EQ(hex(alice->clientValue()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The argument is the other side's public value, so this checks the step that both ends must
  // finish with the same secret.
  auto secret = alice->agree(unhex("de984d9bffbc3688e13f943d2feb4fe154474fb68a278d97b211313d53a00ac5"));
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  EXPECT_EQ(hex(secret->view()), "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");
}

// With u = 0 the multiplication gives zero whatever the private key is, so the secret would not
// depend on alice's key. agree has to return an error there instead of 32 zero bytes.
TEST(KnownAnswer, X25519RefusesALowOrderPoint) {
  auto alice =
      x25519WithPrivateKey(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  // The point of order 1 (u = 0) and a 31-byte key.
  EXPECT_FALSE(alice->agree(Bytes(32, 0)).ok());
  // The bytes are not zero here, so the length, one short of 32, is what must cause the refusal.
  EXPECT_FALSE(alice->agree(Bytes(31, 9)).ok());
}

// RFC 8439 section 2.3.2, with the IV laid out as the transport lays it (32-bit little-endian
// block counter, then the nonce).
TEST(KnownAnswer, ChaCha20BlockOfRfc8439) {
  const Bytes key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // 16 bytes: 01 00 00 00 is block counter 1, and the other twelve are the nonce.
  const Bytes iv = unhex(
      "01000000"
      "000000090000004a00000000");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
  // ChaCha20 XORs its key stream into the input, so encrypting 64 zero bytes in place leaves the
  // bare key stream of one block.
  Bytes block(64);
  int n = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), block.data(), &n, block.data(), 64), 1);
  EXPECT_EQ(hex(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

// RFC 8439 section 2.5.2.
TEST(KnownAnswer, Poly1305OfRfc8439) {
  const Bytes key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const std::string message = "Cryptographic Forum Research Group";
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  // The context keeps its own reference to the algorithm, so ours can go at once, before an
  // assertion below could return early and leak it.
  EVP_MAC_free(mac);
  Bytes tag(16);
  std::size_t size = 0;
  ASSERT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr), 1);
  ASSERT_EQ(EVP_MAC_update(ctx.get(), reinterpret_cast<const uint8_t*>(message.data()), message.size()), 1);
  // The last argument is the room in the buffer; the length written comes back in size.
  ASSERT_EQ(EVP_MAC_final(ctx.get(), tag.data(), &size, tag.size()), 1);
  EXPECT_EQ(hex(tag), "a8061dc1305136c6c22b8baf0c0127a9");
}

// RFC 4253 section 7.2, against asyncssh's Kex.compute_key: both hashes, keys shorter and longer
// than one hash, and secrets whose mpint form needs a leading zero or drops leading zeros.
TEST(KnownAnswer, KeyDerivationAgreesWithAsyncssh) {
  struct Case {
    const char* hash;
    const EVP_MD* md;
    std::string secret;
    char letter;
    std::size_t size;
  };
  // The first byte, f3, has its top bit set, so the mpint form puts a zero byte in front and is 33
  // bytes long.
  const std::string highBit = "f3" + hex(testing::randomBytes(31));
  // The two zero bytes in front must be dropped in the mpint form, which leaves at most 30 of the
  // 32 bytes, or 31 with a sign byte.
  const std::string leadingZeros = "0000" + hex(testing::randomBytes(30));
  // SHA-256 yields 32 bytes a round: 12 cuts the first short, 32 fits it, 64 takes two, and 100
  // takes four with 4 bytes used of the last. SHA-512 yields 64, so 130 takes three and uses 2
  // bytes of the third.
  const std::vector<Case> cases = {
      {"sha256", EVP_sha256(), highBit, 'A', 12},      {"sha256", EVP_sha256(), highBit, 'C', 32},
      {"sha256", EVP_sha256(), leadingZeros, 'D', 64}, {"sha256", EVP_sha256(), highBit, 'E', 100},
      {"sha512", EVP_sha512(), highBit, 'B', 16},      {"sha512", EVP_sha512(), leadingZeros, 'F', 64},
      {"sha512", EVP_sha512(), highBit, 'C', 130},
  };
  // The exchange hash and the session id differ, as they do after a rekey, so swapping the two
  // would change the key.
  const Bytes exchangeHash = testing::randomBytes(32);
  const Bytes sessionId = testing::randomBytes(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + " " + c.letter + " " + std::to_string(c.size));
    const Bytes secret = unhex(c.secret);
    // asyncssh is given the secret as it was before this encoding, so a wrong mpint form shows up
    // as a different key.
    const SecretBytes encoded = encodeSharedSecret(secret);
    const SecretBytes ours = deriveKey(c.md, encoded.view(), exchangeHash, c.letter, sessionId, c.size);
    const auto theirs = testing::askAsyncssh({{"op", "derive"},
                                              {"hash", c.hash},
                                              {"k", c.secret},
                                              {"h", hex(exchangeHash)},
                                              {"x", std::string(1, c.letter)},
                                              {"sid", hex(sessionId)},
                                              {"len", c.size}});
    EXPECT_EQ(hex(ours.view()), theirs["key"].get<std::string>());
  }
}

}  // namespace
}  // namespace ssh
