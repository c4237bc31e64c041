#pragma once
// Public-key authentication for the tunnel's SSH client. The key never leaves this object: no log
// line, error text or command line ever sees it.
#include <memory>
#include <string_view>

#include "ssh/libssh_handles.h"

namespace ssh {

class PublicKeyAuth {
 public:
  explicit PublicKeyAuth(KeyHandle key) : key_(std::move(key)) {}
  ssh_key key() const { return key_.get(); }

 private:
  KeyHandle key_;
};

using AuthMethod = std::shared_ptr<const PublicKeyAuth>;

// The public-key method offering exactly the session's private key, taken from the first PEM block
// of `sshPrivateKey`; null when that block is missing, encrypted, of another type or does not parse.
// Without a method every connection attempt fails at user authentication.
AuthMethod PublicKeyFile(std::string_view sshPrivateKey);

}  // namespace ssh
