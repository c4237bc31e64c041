/*
 * Recovers the PKCS #8 bytes of a private key entry from a Java key store. recoverJavaPrivateKey
 * parses the outer structure, reads the algorithm's object identifier and hands the encrypted
 * bytes to recoverJks or recoverJceks, with the password encoded the way that scheme needs. An
 * unknown identifier, a malformed structure or a failed check gives an empty result, not an error.
 * The JCEKS path also draws on an iteration budget that the caller carries across the keys of one
 * store.
 */
#include "jks_key_protection.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <utility>

#include "tls_openssl.h"

namespace credentials {
namespace {

constexpr std::string_view kJksKeyProtector = "1.3.6.1.4.1.42.2.17.1.1";
constexpr std::string_view kPbeWithMd5AndTripleDes = "1.3.6.1.4.1.42.2.19.1";
constexpr size_t kSha1 = 20;

struct X509SigFree {
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
struct PbeParamFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Plaintext that is wiped when it goes out of scope unless handed out.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string_view view(const ASN1_OCTET_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

// Hashes a followed by b without joining them in memory, so no extra copy of a password or key is
// made.
std::array<unsigned char, kSha1> sha1(std::string_view a, std::string_view b) {
  std::array<unsigned char, kSha1> out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1) {
    EVP_DigestUpdate(ctx.get(), a.data(), a.size());
    EVP_DigestUpdate(ctx.get(), b.data(), b.size());
    EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
  }
  return out;
}

std::string_view view(const std::array<unsigned char, kSha1>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

// JKS: salt (20) | key XOR stream | SHA-1(password | key), where the stream is the chain of
// SHA-1(password | previous digest) starting from the salt. Passwords are UTF-16BE.
std::optional<std::string> recoverJks(std::string_view protectedKey, std::string_view password) {
  // Keeps the subtraction below from wrapping. A 90-byte input splits into 20 of salt, 50 of
  // encrypted key and 20 of check.
  if (protectedKey.size() < 2 * kSha1) return std::nullopt;
  std::string_view salt = protectedKey.substr(0, kSha1);
  std::string_view encrypted = protectedKey.substr(kSha1, protectedKey.size() - 2 * kSha1);
  std::string_view check = protectedKey.substr(protectedKey.size() - kSha1);
  Secret plain;
  plain.bytes.resize(encrypted.size());
  std::array<unsigned char, kSha1> digest{};
  std::string_view previous = salt;
  for (size_t offset = 0; offset < encrypted.size(); offset += kSha1) {
    // `previous` points into `digest` after the first round; sha1 returns a fresh array, so the
    // old digest is read before the assignment overwrites it. For 50 encrypted bytes there are
    // three rounds, the last using 10 bytes of its digest.
    digest = sha1(password, previous);
    previous = view(digest);
    for (size_t i = 0; i < kSha1 && offset + i < encrypted.size(); ++i) {
      plain.bytes[offset + i] = static_cast<char>(encrypted[offset + i] ^ digest[i]);
    }
  }
  // The XOR above yields bytes for any password, so this digest is what tells a right password
  // from a wrong one.
  if (CRYPTO_memcmp(sha1(password, plain.bytes).data(), check.data(), kSha1) != 0) return std::nullopt;
  // Moves the key out and leaves an empty string for the destructor to wipe; the caller now owns
  // the plaintext and its wiping.
  return std::exchange(plain.bytes, {});
}

// JCEKS: 3DES-CBC whose key and IV come from MD5 rounds over each half of an 8-byte salt (the
// first half reversed when both halves are equal). Passwords are ASCII.
std::optional<std::string> recoverJceks(const X509_ALGOR* algorithm, std::string_view encrypted,
                                        std::string_view password, long& iterationBudget) {
  const void* parameter = nullptr;
  int parameterType = 0;
  X509_ALGOR_get0(nullptr, &parameterType, &parameter, algorithm);
  if (parameterType != V_ASN1_SEQUENCE) return std::nullopt;
  const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
  const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
  // For a SEQUENCE the string holds the whole DER encoding, tag included, so it can be parsed
  // directly.
  std::unique_ptr<PBEPARAM, PbeParamFree> pbe(d2i_PBEPARAM(nullptr, &cursor, ASN1_STRING_length(sequence)));
  if (!pbe) return std::nullopt;
  long iterations = ASN1_INTEGER_get(pbe->iter);
  std::string salt(view(pbe->salt));
  if (salt.size() != 8 || iterations < 1 || iterations > iterationBudget) return std::nullopt;
  // Charged before the work starts, so a key that then fails to decrypt still counts. With
  // 5,000,000 left, a key asking for 200,000 leaves 4,800,000, and a later one asking for
  // 4,900,000 is refused.
  iterationBudget -= iterations;
  if (salt.compare(0, 4, salt, 4, 4) == 0) std::swap(salt[0], salt[3]), std::swap(salt[1], salt[2]);

  Secret derived;  // 24 bytes of key, then 8 of IV
  // The first round hashes 4 salt bytes and the password, later rounds the previous 16-byte digest
  // and the password. Two halves give 2 * 16 = 32 bytes, so the key spans the first digest and
  // half of the second.
  for (int half = 0; half < 2; ++half) {
    std::string block = salt.substr(half * 4, 4);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    for (long i = 0; i < iterations; ++i) {
      if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
          EVP_DigestUpdate(ctx.get(), block.data(), block.size()) != 1 ||
          EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
          EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        return std::nullopt;
      }
      block.assign(reinterpret_cast<char*>(digest), length);
    }
    derived.bytes += block;
    OPENSSL_cleanse(block.data(), block.size());
  }
  if (derived.bytes.size() != 32) return std::nullopt;

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  auto* key = reinterpret_cast<const unsigned char*>(derived.bytes.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, key + 24) != 1)
    return std::nullopt;
  Secret plain;
  // EVP_DecryptUpdate may need room for one cipher block beyond its input.
  plain.bytes.resize(encrypted.size() + 8);
  int written = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.bytes.data());
  // The size test must come first, because OpenSSL takes the length as an int. The final call
  // rejects bad padding and input that is not whole 8-byte blocks.
  if (encrypted.size() > static_cast<size_t>(INT32_MAX) ||
      EVP_DecryptUpdate(ctx.get(), out, &written, ossl::bytesOf(encrypted),
                        static_cast<int>(encrypted.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &last) != 1) {
    return std::nullopt;
  }
  plain.bytes.resize(static_cast<size_t>(written + last));
  return std::exchange(plain.bytes, {});
}

}  // namespace

std::optional<std::string> recoverJavaPrivateKey(std::string_view encryptedPrivateKeyInfo,
                                                 long& iterationBudget, std::u16string_view password) {
  const unsigned char* cursor = ossl::bytesOf(encryptedPrivateKeyInfo);
  std::unique_ptr<X509_SIG, X509SigFree> info(
      d2i_X509_SIG(nullptr, &cursor, static_cast<long>(encryptedPrivateKeyInfo.size())));
  if (!info) {
    ERR_clear_error();
    return std::nullopt;
  }
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* encrypted = nullptr;
  // Both pointers stay owned by `info`, which must outlive their use below.
  X509_SIG_get0(info.get(), &algorithm, &encrypted);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  char oidText[64] = {};
  // The final 1 asks for dotted numbers even when OpenSSL knows a name, since the constants are
  // compared as dotted text.
  OBJ_obj2txt(oidText, sizeof oidText, oid, 1);

  std::optional<std::string> plain;
  if (oidText == kJksKeyProtector) {
    // Two bytes per character, high byte first: 'A' becomes 00 41 here, but the single byte 41 in
    // the JCEKS branch.
    Secret passwordBytes;
    for (char16_t c : password)
      passwordBytes.bytes.append({static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)});
    plain = recoverJks(view(encrypted), passwordBytes.bytes);
  } else if (oidText == kPbeWithMd5AndTripleDes) {
    Secret passwordBytes;
    for (char16_t c : password) passwordBytes.bytes.push_back(static_cast<char>(c & 0xFF));
    plain = recoverJceks(algorithm, view(encrypted), passwordBytes.bytes, iterationBudget);
  }
  // Failed parsing or decryption leaves entries in the thread's OpenSSL error queue, where a later
  // TLS call could take them for its own.
  ERR_clear_error();
  return plain;
}

}  // namespace credentials
