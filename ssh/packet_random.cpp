// Random bytes for libssh's packets, drawn from OpenSSL a block at a time.
//
// libssh pads every packet it sends with random bytes from ssh_get_random(..., strong = 0), one
// RAND_bytes call each: a fixed cost in OpenSSL's generator and a getpid() for its fork check, about
// 5 % of the client's CPU per small request. The link wraps the function
// (-Wl,--wrap=ssh_get_random, set by this library's CMakeLists.txt): such requests are served from
// a per-thread block that RAND_bytes fills 4 KiB at a time. The bytes come from the same generator
// and are handed out once each. Requests for private values (strong = 1), and large ones, go to
// libssh's own function unchanged.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>

extern "C" int __real_ssh_get_random(void* where, int len, int strong);
extern "C" int __wrap_ssh_get_random(void* where, int len, int strong);

namespace {

constexpr std::size_t kBlock = 4096;
// Larger requests gain nothing from the block.
constexpr std::size_t kLargest = kBlock / 8;

struct Block {
  std::array<unsigned char, kBlock> bytes{};
  std::size_t left = 0;  // the unused bytes are the last `left` of `bytes`
};

thread_local Block block;

// A child of fork() would hand out its parent's next bytes again.
void forgetBlockInChild() {
  OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
  block.left = 0;
}

}  // namespace

extern "C" int __wrap_ssh_get_random(void* where, int len, int strong) {
  if (strong || len <= 0 || static_cast<std::size_t>(len) > kLargest)
    return __real_ssh_get_random(where, len, strong);
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forgetBlockInChild); });
  const auto want = static_cast<std::size_t>(len);
  if (block.left < want) {
    if (RAND_bytes(block.bytes.data(), static_cast<int>(kBlock)) != 1) {
      block.left = 0;
      return 0;
    }
    block.left = kBlock;
  }
  unsigned char* from = block.bytes.data() + (kBlock - block.left);
  std::memcpy(where, from, want);
  OPENSSL_cleanse(from, want);
  block.left -= want;
  return 1;
}
