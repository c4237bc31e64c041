/*
 * Turns the text of a private key into a method for public-key authentication. PublicKeyFile takes
 * the first PEM block, turns away encrypted blocks and unlisted types, and imports the rest
 * through libssh, with a detour through OpenSSL for PKCS #8 blocks. Failures give a null result
 * without a reason.
 */
#include "ssh/auth.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>
#include <set>
#include <string>

#include "openssh_key.h"
#include "pem_block.h"

namespace ssh {

namespace {

const std::set<std::string> kKeyTypes = {"RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY",
                                         "PRIVATE KEY", "OPENSSH PRIVATE KEY"};

// An encrypted key must fail, never ask for a passphrase on the terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) {
  return -1;
}
int refuseOpenSslPassphrase(char*, int, int, void*) {
  return -1;
}

// Wipes key text before its memory is released. The declared destructor suppresses the implicit
// move, so a transfer copies the string and both objects wipe their own.
struct WipedString {
  std::string s;
  ~WipedString() { OPENSSL_cleanse(s.data(), s.size()); }
};

KeyHandle importPem(const std::string& pem) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, refusePassphrase, nullptr, &key) != SSH_OK)
    return nullptr;
  return KeyHandle(key);
}

// libssh signs wrongly with an Ed25519 key read from PKCS #8, so such keys are re-encoded in the
// OpenSSH format first. Returns nothing for every other key.
std::optional<WipedString> ed25519AsOpenSsh(const std::string& pem) {
  // The BIO reads straight from pem's buffer without copying it, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuseOpenSslPassphrase, nullptr), EVP_PKEY_free);
  // Text that OpenSSL cannot parse ends here too; the caller then imports the original and leaves
  // the verdict to libssh.
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  // The lengths go in as buffer sizes and come back as bytes written, hence the comparison with
  // 32.
  size_t seedLen = seed.size();
  size_t pubLen = pub.size();
  const bool ok = EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &seedLen) == 1 &&
                  EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pubLen) == 1 && seedLen == 32 &&
                  pubLen == 32;
  std::optional<WipedString> out;
  if (ok) out.emplace().s = ed25519ToOpenSsh(seed, pub);
  // Runs on failure as well, since the seed may have been filled before a later step failed.
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

}  // namespace

AuthMethod PublicKeyFile(std::string_view sshPrivateKey) {
  ensureLibsshInitialised();
  const auto block = firstPemBlock(sshPrivateKey);
  if (!block || block->encrypted || !kKeyTypes.count(block->type)) return nullptr;
  WipedString pem{block->text};
  KeyHandle key;
  // This label does not tell the algorithm, so the content has to be parsed to find Ed25519 keys.
  if (block->type == "PRIVATE KEY") {
    if (auto converted = ed25519AsOpenSsh(pem.s)) {
      key = importPem(converted->s);
    } else {
      key = importPem(pem.s);
    }
  } else {
    key = importPem(pem.s);
  }
  if (!key || !ssh_key_is_private(key.get())) return nullptr;
  return std::make_shared<const PublicKeyAuth>(std::move(key));
}

}  // namespace ssh
