#include "ssh/user_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <algorithm>
#include <set>

#include "common/base64.h"
#include "openssh_private_key.h"
#include "pem_block.h"
#include "public_key_blob.h"
#include "signature_format.h"

namespace ssh {

namespace {

constexpr std::string_view kOpenSshType = "OPENSSH PRIVATE KEY";
// DSA keys ("DSA PRIVATE KEY") are not taken: ssh-dss signs with SHA-1 and 1024-bit keys, and
// OpenSSH servers have refused it by default since 7.0.
const std::set<std::string, std::less<>> kOpenSslTypes = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "PRIVATE KEY"};

struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// An encrypted key must fail, never ask for a passphrase on the terminal.
int refusePassphrase(char*, int, int, void*) {
  return -1;
}

Pkey readOpenSslPem(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
}

Pkey readOpenSshPem(const std::string& pem) {
  // Between the BEGIN line and the END line: base64 only, no headers.
  const auto bodyStart = pem.find('\n');
  const auto bodyEnd = pem.rfind("-----END ");
  if (bodyStart == std::string::npos || bodyEnd == std::string::npos || bodyEnd < bodyStart) return nullptr;
  const std::string_view body(pem.data() + bodyStart, bodyEnd - bodyStart);
  if (body.size() > kOpenSshKeyMaximumBytes * 2) return nullptr;
  auto decoded = common::base64Decode(body);
  Wiped binary{std::move(decoded.bytes)};
  if (decoded.error) return nullptr;
  auto key = parseOpenSshPrivateKey(asBytes(binary.s));
  return key ? std::move(key).value() : nullptr;
}

// A key file whose private half does not belong to its public half (a damaged PKCS#1, SEC1 or
// PKCS#8 file: OpenSSL reads them without comparing the two) would sign what the node cannot
// verify, and the session would end in a refused authentication instead of a broken key.
bool halvesMatch(EVP_PKEY* pkey) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

}  // namespace

struct UserKey::Key {
  Pkey pkey;
  KeyDescription description;
};

UserKey::UserKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
UserKey::~UserKey() = default;

std::shared_ptr<const UserKey> UserKey::fromPem(std::string_view sshPrivateKey) {
  auto block = firstPemBlock(sshPrivateKey);
  if (!block) return nullptr;
  Wiped pem{std::move(block->text)};
  if (block->encrypted) return nullptr;
  Pkey pkey;
  if (block->type == kOpenSshType) {
    pkey = readOpenSshPem(pem.s);
  } else if (kOpenSslTypes.count(block->type)) {
    pkey = readOpenSslPem(pem.s);
  }
  if (!pkey || !halvesMatch(pkey.get())) return nullptr;
  auto description = describeKey(pkey.get());
  if (!description) return nullptr;
  auto key = std::make_unique<Key>(Key{std::move(pkey), std::move(description).value()});
  // The constructor is private, so make_shared cannot reach it; the pointer is owned at once.
  return std::make_shared<const UserKey>(std::move(key));
}

std::string_view UserKey::keyType() const {
  return key_->description.keyType;
}

const Bytes& UserKey::publicKeyBlob() const {
  return key_->description.blob;
}

std::string UserKey::signatureAlgorithm(const std::vector<std::string>& serverSigAlgs) const {
  if (key_->description.kind != KeyKind::rsa) return std::string(keyType());
  const auto listed = [&](std::string_view name) {
    return std::find(serverSigAlgs.begin(), serverSigAlgs.end(), name) != serverSigAlgs.end();
  };
  if (listed("rsa-sha2-512")) return "rsa-sha2-512";
  if (listed("rsa-sha2-256")) return "rsa-sha2-256";
  // Without a list (or with one naming neither), OpenSSH's client would only have SHA-1 "ssh-rsa",
  // which it no longer offers by default (since 8.8), and would skip the key. Our session has this
  // one key, so it tries the SHA-2 signature a node that knows RFC 8332 without RFC 8308 accepts;
  // a node that refuses it gives the same failure as not offering the key, and SHA-1 is never used.
  return "rsa-sha2-512";
}

common::Result<Bytes> UserKey::sign(std::string_view algorithm, ByteView data) const {
  const auto& description = key_->description;
  if (!algorithmFitsKey(algorithm, description.kind, description.keyType))
    return common::errorf("signature algorithm {} does not fit a {} key", algorithm, description.keyType);
  const EVP_MD* digest = nullptr;
  if (description.kind == KeyKind::rsa) digest = rsaDigest(algorithm);
  if (description.kind == KeyKind::ecdsa) digest = description.curve->digest();

  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, digest ? EVP_MD_get0_name(digest) : nullptr, nullptr, nullptr,
                            key_->pkey.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
    return common::makeError("signing could not start");
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
    return common::makeError("signing failed");
  signature.resize(length);
  if (description.kind == KeyKind::ecdsa) {
    auto inner = ecdsaDerToSsh(signature);
    if (!inner) return common::makeError("signing failed");
    signature = std::move(*inner);
  }
  Bytes blob;
  FieldWriter out(blob);
  out.string(algorithm);
  out.string(ByteView(signature));
  return blob;
}

}  // namespace ssh
