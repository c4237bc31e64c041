#pragma once
// Random bytes for packet padding, drawn from OpenSSL a block at a time: a padding needs 4 to 19
// bytes per packet, and one RAND_bytes call per packet would cost more than sealing a small one.
#include <array>
#include <cstdint>
#include <span>

namespace ssh {

class RandomPool {
 public:
  // Fills `out` (at most kBlock bytes).
  void fill(std::span<uint8_t> out);
  static constexpr std::size_t kBlock = 4096;

 private:
  std::array<uint8_t, kBlock> block_{};
  std::size_t used_ = kBlock;
};

}  // namespace ssh
