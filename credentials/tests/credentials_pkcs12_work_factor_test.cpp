// PKCS #12 archives that ask for absurd key-derivation work are refused before any derivation: the
// archives here ask for 2^31-1 iterations, hours of hashing, so a test that derived would not end.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "credentials/keystore.h"
#include "credentials/tls.h"
#include "credentials_fixture.h"
#include "tls_openssl.h"

namespace credentials {
namespace {

using credtest::Pki;

constexpr int64_t kHuge = 0x7fffffff;

// Sets the iteration count of a password-based encryption (PBES2 with PBKDF2, or a PKCS #12 PBE).
void setIterations(const X509_ALGOR* constAlgorithm, int64_t count) {
  auto* algorithm = const_cast<X509_ALGOR*>(constAlgorithm);
  if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
    auto* pbes2 =
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    ASSERT_NE(pbes2, nullptr);
    auto* kdf = static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter));
    ASSERT_NE(kdf, nullptr);
    ASN1_INTEGER_set_int64(kdf->iter, count);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbes2->keyfunc->parameter);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbes2, &algorithm->parameter);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbes2);
    return;
  }
  auto* pbe =
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
  ASSERT_NE(pbe, nullptr);
  ASN1_INTEGER_set_int64(pbe->iter, count);
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &algorithm->parameter);
  PBEPARAM_free(pbe);
}

enum class Part { mac, keyBag, encryptedSafe };

// The archive with the iteration count of one part set to `count`, re-encoded, and with a MAC that
// verifies again (made with the usual count): only that one count asks for too much.
std::string withIterations(const std::string& der, Part part, int64_t count) {
  const unsigned char* cursor = ossl::bytesOf(der);
  ossl::Pkcs12Ptr archive(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
  EXPECT_TRUE(archive);
  if (!archive) return {};
  const char* password = PKCS12_verify_mac(archive.get(), nullptr, 0) == 1 ? nullptr : "";
  if (part != Part::mac) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(archive.get());
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
      PKCS7* safe = sk_PKCS7_value(safes, i);
      if (part == Part::encryptedSafe && OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
        setIterations(safe->d.encrypted->enc_data->algorithm, count);
      }
      if (part == Part::keyBag && OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
        STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
        for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
          const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
          if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
          const X509_ALGOR* algorithm = nullptr;
          X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
          setIterations(algorithm, count);
        }
        PKCS7* repacked = PKCS12_pack_p7data(bags);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        sk_PKCS7_set(safes, i, repacked);  // returns the new element, not the old one
        PKCS7_free(safe);
      }
    }
    EXPECT_EQ(PKCS12_pack_authsafes(archive.get(), safes), 1);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    EXPECT_EQ(PKCS12_set_mac(archive.get(), password, -1, nullptr, 0, 2048, nullptr), 1);
  } else {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, archive.get());
    EXPECT_NE(iterations, nullptr);
    if (iterations) ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iterations), count);
  }
  return ossl::toDer(archive.get(), i2d_PKCS12);
}

TEST(Pkcs12WorkFactorTest, HugeIterationCountsAreRefusedBeforeAnyDerivation) {
  const Pki& pki = Pki::get();
  ASSERT_TRUE(pki.ok());
  struct Case {
    const char* archive;
    Part part;
    const char* what;
  } cases[] = {
      {"client.p12", Part::mac, "the MAC asks for 2147483647 iterations"},
      {"client.p12", Part::keyBag, "a key's encryption asks for 2147483647 iterations"},
      {"client.p12", Part::encryptedSafe, "an encrypted safe asks for 2147483647 iterations"},
      {"client-legacy.p12", Part::keyBag, "a key's encryption asks for 2147483647 iterations"},
      {"client-legacy.p12", Part::encryptedSafe, "an encrypted safe asks for 2147483647 iterations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + ": " + c.what);
    const std::string hostile = withIterations(pki.read(c.archive), c.part, kHuge);
    auto cert = buildCertificate(hostile);
    ASSERT_FALSE(cert.ok());
    EXPECT_NE(cert.error().message().find(std::string("pkcs12: ") + c.what), std::string::npos)
        << cert.error().message();

    // The same rebuilding with the usual count leaves a working archive: the count alone decides.
    auto usual = buildCertificate(withIterations(pki.read(c.archive), c.part, 2048));
    ASSERT_TRUE(usual.ok()) << usual.error().message();
    credtest::expectClientPair(*usual.value()->getCertificate(), true);
  }
}

}  // namespace
}  // namespace credentials
