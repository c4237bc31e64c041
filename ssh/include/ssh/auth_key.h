#pragma once
// The key that public-key user authentication signs with, as the service layer sees it: a test
// gives one of its own, the product the session's UserKey (authKeyOf).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ssh/fields.h"

namespace ssh {

class UserKey;

class AuthKey {
 public:
  virtual ~AuthKey() = default;
  // The public key blob (RFC 4253 section 6.6).
  virtual const Bytes& publicKeyBlob() const = 0;
  // The signature algorithm for the node's server-sig-algs (empty when it sent none).
  virtual std::string signatureAlgorithm(const std::vector<std::string>& serverSigAlgs) const = 0;
  // The signature blob (string algorithm, string signature) over `data`.
  virtual common::Result<Bytes> sign(std::string_view algorithm, ByteView data) const = 0;
};

// The session's user key as an AuthKey; null for a null key.
std::shared_ptr<const AuthKey> authKeyOf(std::shared_ptr<const UserKey> key);

}  // namespace ssh
