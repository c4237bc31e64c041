// Seal and open rates of the SSH packet codec per cipher on one core: 32 KiB channel payloads
// (a 9-byte header and the data, as two parts), sealed into one output buffer and opened in place
// from one input buffer, as the transport does. Prints MB/s of payload.
//   ninja -C build ssh_codec_bench && build/ssh/ssh_codec_bench [seconds per cipher] [append]
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "packet_codec.h"

namespace {

using namespace ssh;
using Clock = std::chrono::steady_clock;

struct Suite {
  const char* cipher;
  const char* mac;
};

DirectionKeys keysFor(const CipherSpec& cipher, const MacSpec* mac) {
  auto random = [](std::size_t n) {
    Bytes b(n);
    if (n) RAND_bytes(b.data(), static_cast<int>(n));
    return SecretBytes(b);
  };
  DirectionKeys keys;
  keys.iv = random(cipher.ivSize);
  keys.key = random(cipher.keySize);
  if (mac) keys.macKey = random(mac->keySize);
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // "append": each round into a cleared buffer that grows (and is zeroed) again, for comparison.
  const bool appending = argc > 2 && std::string(argv[2]) == "append";
  const std::vector<Suite> suites = {{"aes128-gcm@openssh.com", nullptr},
                                     {"aes256-gcm@openssh.com", nullptr},
                                     {"chacha20-poly1305@openssh.com", nullptr},
                                     {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                                     {"aes256-ctr", "hmac-sha2-256"},
                                     {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"}};
  constexpr std::size_t kPayload = 32 * 1024;
  constexpr int kBatch = 64;  // packets per round: about one TLS read's worth, several times over
  Bytes header(9, 94), data(kPayload - 9, 0x42);
  std::printf("%-32s %-30s %10s %10s\n", "cipher", "mac", "seal MB/s", "open MB/s");
  for (const auto& suite : suites) {
    const CipherSpec& cipher = *findCipher(suite.cipher);
    const MacSpec* mac = suite.mac ? findMac(suite.mac) : nullptr;
    const DirectionKeys keys = keysFor(cipher, mac);
    PacketWriter writer;
    writer.setSealer(makeSealer(cipher, mac, keys));
    PacketReader reader;
    reader.setOpener(makeOpener(cipher, mac, keys));
    Bytes wire;
    double sealTime = 0, openTime = 0;
    std::size_t bytes = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      // As the transport does: the spent buffer is written over, not cleared and grown again.
      std::size_t used = 0;
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        const ByteView parts[] = {header, data};
        if (appending) {
          writer.write(parts, wire);
        } else {
          writer.write(parts, wire, used);
        }
      }
      if (!appending) wire.resize(used);
      const auto t1 = Clock::now();
      auto space = reader.space(wire.size());
      std::copy(wire.begin(), wire.end(), space.begin());
      const auto t2 = Clock::now();
      reader.commit(wire.size());
      for (int i = 0; i < kBatch; ++i) {
        auto payload = reader.next();
        if (!payload || !payload->has_value() || (*payload)->size() != kPayload) {
          std::fprintf(stderr, "%s: open failed\n", suite.cipher);
          return 1;
        }
      }
      const auto t3 = Clock::now();
      if (appending) wire.clear();
      sealTime += std::chrono::duration<double>(t1 - t0).count();
      openTime += std::chrono::duration<double>(t3 - t2).count();
      bytes += kBatch * kPayload;
    }
    std::printf("%-32s %-30s %10.0f %10.0f\n", suite.cipher, suite.mac ? suite.mac : "(AEAD)",
                bytes / sealTime / 1e6, bytes / openTime / 1e6);
  }
  return 0;
}
