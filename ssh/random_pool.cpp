#include "random_pool.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace ssh {

void RandomPool::fill(std::span<uint8_t> out) {
  if (out.size() > kBlock) throw std::length_error("random request over the pool's block");
  if (kBlock - used_ < out.size()) {
    if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1)
      throw std::runtime_error("no random bytes from OpenSSL");
    used_ = 0;
  }
  std::memcpy(out.data(), block_.data() + used_, out.size());
  // Bytes handed out are not handed out again.
  OPENSSL_cleanse(block_.data() + used_, out.size());
  used_ += out.size();
}

}  // namespace ssh
