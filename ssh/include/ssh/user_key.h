#pragma once
// The session's private key for public-key user authentication (RFC 4252 section 7). Keys are
// OpenSSL's; the key never leaves this object: no log
// line, error text or command line ever sees it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ssh/fields.h"

namespace ssh {

class UserKey {
 public:
  // The key in the first PEM block of `sshPrivateKey` (PKCS #1 RSA, SEC 1 EC, PKCS #8, or an
  // unencrypted OpenSSH key); null when that block is missing, encrypted, of another type or does
  // not parse.
  static std::shared_ptr<const UserKey> fromPem(std::string_view sshPrivateKey);
  ~UserKey();
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;

  // The key's type name ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...).
  std::string_view keyType() const;
  // The public key blob (RFC 4253 section 6.6, RFC 5656, RFC 8709).
  const Bytes& publicKeyBlob() const;
  // The signature algorithm to use given the node's server-sig-algs (RFC 8308; empty when it sent
  // none): for RSA rsa-sha2-512, else rsa-sha2-256, as the list allows; otherwise the key's type.
  std::string signatureAlgorithm(const std::vector<std::string>& serverSigAlgs) const;
  // The signature blob (string algorithm, string signature) over `data`.
  common::Result<Bytes> sign(std::string_view algorithm, ByteView data) const;

  // What fromPem decoded; only that function can make one.
  struct Key;
  explicit UserKey(std::unique_ptr<Key> key);

 private:
  std::unique_ptr<Key> key_;
};

}  // namespace ssh
