// The SSH transport's input path: the node's bytes into a Transport (identification, the clear
// packets before the first keys: KEXINIT negotiation, the key exchange reply and its signature
// check, NEWKEYS, EXT_INFO, DISCONNECT, IGNORE, DEBUG, UNIMPLEMENTED, the rest), or into a packet
// reader under fixed keys of one cipher (lengths, tags, padding). The first byte picks the target
// and the size of the pieces the bytes come in. For the Transport the next byte picks the key
// exchange method (low nibble) and host key algorithm (high nibble) we prefer: a node that offers
// them all then gets each method's reply parser, agreement and signature check in turn.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kex_methods.h"
#include "packet_codec.h"
#include "ssh/transport.h"

namespace {

using namespace ssh;

// Our lists with the picked name first; a pick past the end keeps the defaults.
std::vector<std::string> preferring(const std::vector<std::string>& names, std::size_t pick) {
  if (pick >= names.size()) return {};
  std::vector<std::string> out{names[pick]};
  for (std::size_t i = 0; i < names.size(); ++i)
    if (i != pick) out.push_back(names[i]);
  return out;
}

void feedTransport(ByteView data, std::size_t step, uint8_t pick) {
  static const std::vector<std::string> hostKeys = {"ssh-ed25519",         "ecdsa-sha2-nistp256",
                                                    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                                    "rsa-sha2-512",        "rsa-sha2-256"};
  TransportSettings settings;
  settings.kex = preferring(implementedKexMethods(), pick & 15);
  settings.hostKeys = preferring(hostKeys, pick >> 4);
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
      if (rest.empty()) break;
      feedTransport(rest.subspan(1), step, rest[0]);
      break;
  }
  return 0;
}
