#pragma once
// The protection of one direction's packets (RFC 4253 section 6 and OpenSSH's AEAD and EtM modes):
// the codec frames the packet, a sealer encrypts and authenticates it, an opener checks and
// decrypts it in place. Each keeps one OpenSSL context for the life of its keys: making one per
// packet costs more than sealing a small packet.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secret_bytes.h"
#include "ssh/fields.h"

namespace ssh {

// How a cipher frames: what the padding aligns and how many bytes follow as the tag.
struct PacketFraming {
  std::size_t blockSize = 8;
  // AEAD and EtM leave the length field out of the encrypted, block-aligned part.
  bool lengthOutsideBlocks = false;
  std::size_t tagSize = 0;
};

class PacketSealer {
 public:
  virtual ~PacketSealer() = default;
  virtual PacketFraming framing() const = 0;
  // Writes the protected packet and its tag to `out`, straight from `pieces`: the plain packet in
  // order (length, padding length, payload parts, padding), `size` bytes in all, its first four
  // the length. `out` has room for size + tagSize.
  virtual void seal(uint32_t sequence, std::span<const ByteView> pieces, std::size_t size, uint8_t* out) = 0;
};

class PacketOpener {
 public:
  virtual ~PacketOpener() = default;
  virtual PacketFraming framing() const = 0;
  // How many of a packet's first bytes are needed to learn its length.
  virtual std::size_t headSize() const { return 4; }
  // The packet_length field from the packet's first headSize() bytes. A cipher that encrypts the
  // length with the rest (CTR with a MAC over the plain text) decrypts those bytes in place.
  virtual uint32_t packetLength(uint32_t sequence, uint8_t* head) = 0;
  // Checks the tag that follows the `size` bytes of `packet` (length field included) and decrypts
  // them in place. False when the tag does not match: nothing of the packet may be used then.
  virtual bool open(uint32_t sequence, uint8_t* packet, std::size_t size) = 0;
};

struct CipherSpec {
  std::string_view name;
  std::size_t keySize = 0;
  std::size_t ivSize = 0;
  // AEAD ciphers authenticate themselves: no MAC is negotiated for them.
  bool aead = false;
};
struct MacSpec {
  std::string_view name;
  std::size_t keySize = 0;
  bool encryptThenMac = false;
};

// Null for a name we do not implement.
const CipherSpec* findCipher(std::string_view name);
const MacSpec* findMac(std::string_view name);
const std::vector<std::string>& implementedCiphers();
const std::vector<std::string>& implementedMacs();

// Keys of one direction, sized by the specs (RFC 4253 section 7.2).
struct DirectionKeys {
  SecretBytes iv, key, macKey;
};

// `mac` is ignored (may be null) for an AEAD cipher.
std::unique_ptr<PacketSealer> makeSealer(const CipherSpec& cipher, const MacSpec* mac,
                                         const DirectionKeys& keys);
std::unique_ptr<PacketOpener> makeOpener(const CipherSpec& cipher, const MacSpec* mac,
                                         const DirectionKeys& keys);

// Calls `each(data, count)` for the bytes of `pieces` from offset `skip` on, piece by piece.
template <typename Each>
void forEachPiece(std::span<const ByteView> pieces, std::size_t skip, Each&& each) {
  for (const auto& piece : pieces) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    each(piece.data() + skip, piece.size() - skip);
    skip = 0;
  }
}

// Cipher families, each in a file of its own.
std::unique_ptr<PacketSealer> makeGcmSealer(const CipherSpec& cipher, const DirectionKeys& keys);
std::unique_ptr<PacketOpener> makeGcmOpener(const CipherSpec& cipher, const DirectionKeys& keys);
std::unique_ptr<PacketSealer> makeChachaSealer(const DirectionKeys& keys);
std::unique_ptr<PacketOpener> makeChachaOpener(const DirectionKeys& keys);
std::unique_ptr<PacketSealer> makeCtrSealer(const CipherSpec& cipher, const MacSpec& mac,
                                            const DirectionKeys& keys);
std::unique_ptr<PacketOpener> makeCtrOpener(const CipherSpec& cipher, const MacSpec& mac,
                                            const DirectionKeys& keys);

}  // namespace ssh
