// JKS and JCEKS key stores: magic, version, entry count, then per entry a tag, an alias, a date and
// the entry's contents; all numbers big-endian. Every length is checked against what is left of the
// input, so a hostile store costs at most its own size.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "credentials/keystore.h"
#include "credentials/tls.h"
#include "jks_key_protection.h"
#include "jks_serialization.h"
#include "tls_openssl.h"

namespace credentials {
namespace {

constexpr uint32_t kJksMagic = 0xFEEDFEED;
constexpr uint32_t kPrivateKeyEntry = 1;
constexpr uint32_t kTrustedCertEntry = 2;
constexpr uint32_t kSecretKeyEntry = 3;  // JCEKS only

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  std::string_view rest() const { return data_.substr(pos_); }

  uint64_t number(size_t size) {
    uint64_t value = 0;
    for (char c : take(size)) value = value << 8 | static_cast<uint8_t>(c);
    return value;
  }
  std::string_view take(uint64_t size) {
    if (!ok_ || size > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string_view out = data_.substr(pos_, size);
    pos_ += size;
    return out;
  }
  std::string_view utf() { return take(number(2)); }
  std::string_view lengthPrefixed() { return take(number(4)); }
  void skip(size_t size) { take(size); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A certificate as written in version 2 stores (type name, then DER); nothing for non-X.509 types.
std::optional<std::string_view> certificateEntry(Reader& in, uint32_t version) {
  std::string_view type = version == 2 ? in.utf() : "X.509";
  std::string_view der = in.lengthPrefixed();
  if (!in.ok() || type != "X.509") return std::nullopt;
  return der;
}

// The private key in the form PEM files name by algorithm: PKCS #1 for RSA, SEC 1 for EC, and
// PKCS #8 as it came for anything else.
std::optional<PemBlock> keyBlock(const std::string& pkcs8) {
  const unsigned char* cursor = ossl::bytesOf(pkcs8);
  ossl::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8.size())));
  EvpPkeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  ERR_clear_error();
  if (!key) return std::nullopt;
  if (EVP_PKEY_is_a(key.get(), "RSA"))
    return PemBlock{"RSA PRIVATE KEY", {}, ossl::toDer(key.get(), i2d_PrivateKey)};
  if (EVP_PKEY_is_a(key.get(), "EC"))
    return PemBlock{"EC PRIVATE KEY", {}, ossl::toDer(key.get(), i2d_PrivateKey)};
  return PemBlock{"PRIVATE KEY", {}, pkcs8};
}

}  // namespace

std::vector<PemBlock> readJavaKeystore(std::string_view data) {
  Reader in(data);
  bool jceks = in.number(4) != kJksMagic;
  uint32_t version = static_cast<uint32_t>(in.number(4));
  uint64_t count = in.number(4);
  std::vector<PemBlock> keysAndChains;
  std::vector<PemBlock> trusted;
  long iterationBudget = kMaxJavaPbeIterations;
  if (version != 1 && version != 2) count = 0;

  // A fault ends reading; what was read before it is kept.
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    uint32_t tag = static_cast<uint32_t>(in.number(4));
    in.utf();    // alias
    in.skip(8);  // creation date
    if (!in.ok()) break;
    if (tag == kPrivateKeyEntry) {
      std::string_view protectedKey = in.lengthPrefixed();
      uint64_t chainLength = in.number(4);
      std::vector<PemBlock> chain;
      for (uint64_t c = 0; c < chainLength && in.ok(); ++c) {
        if (auto der = certificateEntry(in, version)) chain.push_back({"CERTIFICATE", {}, std::string(*der)});
      }
      if (!in.ok()) break;
      std::optional<std::string> pkcs8 = recoverJavaPrivateKey(protectedKey, iterationBudget);
      std::optional<PemBlock> key = pkcs8 ? keyBlock(*pkcs8) : std::nullopt;
      if (pkcs8) OPENSSL_cleanse(pkcs8->data(), pkcs8->size());
      if (!key) break;  // protected by another password, or not a key
      keysAndChains.push_back(std::move(*key));
      for (auto& cert : chain) keysAndChains.push_back(std::move(cert));
    } else if (tag == kTrustedCertEntry) {
      auto der = certificateEntry(in, version);
      if (der) trusted.push_back({"CERTIFICATE", {}, std::string(*der)});
    } else if (tag == kSecretKeyEntry && jceks) {
      size_t length = javaSerializedLength(in.rest());
      if (length == 0) break;
      in.skip(length);
    } else {
      break;
    }
  }
  // Key entries come first so that the key's own certificate leads the chain; the trusted
  // certificates follow as further chain members.
  for (auto& cert : trusted) keysAndChains.push_back(std::move(cert));
  return keysAndChains;
}

}  // namespace credentials
