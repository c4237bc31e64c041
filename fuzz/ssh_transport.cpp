// The SSH transport's input path: the node's bytes into a Transport (identification, the clear
// packets before the first keys: KEXINIT negotiation, the key exchange reply and its signature
// check, DISCONNECT, the rest), or into a packet reader under fixed keys of one cipher (lengths,
// tags, padding). The first byte picks the target and the size of the pieces the bytes come in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "packet_codec.h"
#include "ssh/transport.h"

namespace {

using namespace ssh;

void feedTransport(ByteView data, std::size_t step) {
  TransportSettings settings;
  Transport transport(settings);
  (void)transport.takeOutput();
  for (std::size_t at = 0; at < data.size(); at += step) {
    const std::size_t n = std::min(step, data.size() - at);
    auto space = transport.inputSpace(n);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
    transport.commitInput(n);
    while (true) {
      auto payload = transport.nextPayload();
      if (!payload || !payload->has_value()) break;
      transport.send({**payload});
    }
    transport.recycle(transport.takeOutput());
  }
}

void feedReader(ByteView data, std::size_t step, const char* cipherName, const char* macName) {
  const CipherSpec& cipher = *findCipher(cipherName);
  const MacSpec* mac = macName ? findMac(macName) : nullptr;
  DirectionKeys keys;
  keys.iv = SecretBytes(Bytes(cipher.ivSize, 1));
  keys.key = SecretBytes(Bytes(cipher.keySize, 2));
  if (mac) keys.macKey = SecretBytes(Bytes(mac->keySize, 3));
  PacketReader reader;
  reader.setOpener(makeOpener(cipher, mac, keys));
  for (std::size_t at = 0; at < data.size(); at += step) {
    const std::size_t n = std::min(step, data.size() - at);
    auto space = reader.space(n);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
    reader.commit(n);
    while (true) {
      auto payload = reader.next();
      if (!payload) return;
      if (!payload->has_value()) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const ByteView rest(data + 1, size - 1);
  const std::size_t step = (control >> 3) == 0 ? rest.size() + 1 : (control >> 3);
  switch (control & 7) {
    case 1:
      feedReader(rest, step, "aes128-gcm@openssh.com", nullptr);
      break;
    case 2:
      feedReader(rest, step, "chacha20-poly1305@openssh.com", nullptr);
      break;
    case 3:
      feedReader(rest, step, "aes256-ctr", "hmac-sha2-256");
      break;
    case 4:
      feedReader(rest, step, "aes128-ctr", "hmac-sha2-512-etm@openssh.com");
      break;
    default:
      feedTransport(rest, step);
      break;
  }
  return 0;
}
