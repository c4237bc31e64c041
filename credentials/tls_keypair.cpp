// The client key pair: the chain is every certificate block in order (leaf first), the key the
// first private-key block, and the key must belong to the leaf.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>

#include "credentials/keystore.h"
#include "credentials/tls.h"
#include "tls_openssl.h"

namespace credentials {
namespace {

// The suffix includes its leading space, so "RSA PRIVATE KEY" and "EC PRIVATE KEY" match while
// "XPRIVATE KEY" doesn't.
bool isPrivateKeyType(std::string_view type) {
  constexpr std::string_view kSuffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > kSuffix.size() && type.substr(type.size() - kSuffix.size()) == kSuffix);
}

std::string skippedTypes(const std::vector<PemBlock>& blocks) {
  std::string out;
  for (const auto& block : blocks) out.append(out.empty() ? "" : " ").append(block.type);
  return out;
}

// Separates a key store that gave no blocks from one that lacks the wanted type. For the latter it
// lists every block type found, for example "[CERTIFICATE CERTIFICATE]" when a two-certificate
// chain has no key.
Error missingBlock(const std::vector<PemBlock>& blocks, std::string_view wanted, std::string_view input) {
  if (blocks.empty()) return common::errorf("tls: failed to find any PEM data in {} input", input);
  return common::errorf(
      "tls: failed to find \"{}\" PEM block in {} input after skipping PEM blocks of the following types: "
      "[{}]",
      wanted, input, skippedTypes(blocks));
}

Result<ClientCertificate> keyPair(const std::vector<PemBlock>& blocks) {
  ClientCertificate pair;
  for (const auto& block : blocks) {
    if (block.type != "CERTIFICATE") continue;
    const unsigned char* cursor = ossl::bytesOf(block.bytes);
    X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(block.bytes.size())));
    // One malformed certificate fails the whole pair, unlike in caBundle, which passes over it.
    if (!cert) return common::errorf("tls: failed to parse certificate: {}", ossl::takeError("malformed"));
    pair.chain.push_back(std::move(cert));
  }
  // Checked before the key, so a store with neither reports the missing certificate.
  if (pair.chain.empty()) return missingBlock(blocks, "CERTIFICATE", "certificate");

  auto keyBlock =
      std::find_if(blocks.begin(), blocks.end(), [](const PemBlock& b) { return isPrivateKeyType(b.type); });
  if (keyBlock == blocks.end()) return missingBlock(blocks, "PRIVATE KEY", "key");
  // PKCS #1, SEC 1 and PKCS #8 all decode here, whatever the block calls itself.
  const unsigned char* cursor = ossl::bytesOf(keyBlock->bytes);
  pair.key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(keyBlock->bytes.size())));
  if (!pair.key) {
    ERR_clear_error();
    return common::Error("tls: failed to parse private key");
  }
  // Borrowed from the leaf, so it must not be freed here.
  EVP_PKEY* leafKey = X509_get0_pubkey(pair.leaf());
  if (leafKey == nullptr)
    return common::errorf("tls: failed to parse certificate: {}", ossl::takeError("no public key"));
  // Only 1 means equal: 0 is a different key, and negative values cover keys of different types,
  // such as RSA against EC.
  if (EVP_PKEY_eq(leafKey, pair.key.get()) != 1) {
    ERR_clear_error();
    return common::Error("tls: private key does not match public key");
  }
  return pair;
}

}  // namespace

// Everything that can fail happens before the lock, so a failed reload leaves the cached pair in
// place and readers wait only for a pointer swap.
Error certificate::reload() {
  auto blocks = readKeystore(keystore_);
  if (!blocks.ok()) return blocks.error();
  auto pair = keyPair(blocks.value());
  // Comes before the check of `pair`, so the decoded key bytes are wiped also when the pair is
  // rejected.
  wipeBlocks(blocks.value());
  if (!pair.ok()) return pair.error();
  auto loaded = std::make_shared<const ClientCertificate>(std::move(pair).value());
  std::lock_guard<std::mutex> lock(cachedMutex_);
  cached_.swap(loaded);  // the old value is released after the lock, by `loaded`

  return {};
}

// Loads once up front: a caller gets either an object with a usable pair or the error, never an
// empty certificate.
Result<std::shared_ptr<certificate>> buildCertificate(std::string keystore) {
  auto cert = std::make_shared<certificate>(std::move(keystore));
  if (Error error = cert->reload()) return error;
  return cert;
}

}  // namespace credentials
