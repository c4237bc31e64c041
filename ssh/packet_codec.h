#pragma once
// The binary packet protocol (RFC 4253 section 6) of one connection: framing, random padding,
// sequence numbers, and the cipher of each direction. Received packets are checked and decrypted
// in the input buffer; sent packets are sealed straight from the payload's parts into the output.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "packet_cipher.h"
#include "random_pool.h"
#include "ssh/fields.h"

namespace ssh {

// The largest packet_length taken from the node: beyond what any SSH implementation sends
// (OpenSSH's channels carry 32 KiB payloads; its own limit is 256 KiB), checked before the
// buffer grows for it.
constexpr uint32_t kMaxPacketLength = 256 * 1024;

// Packets and bytes one direction has carried under its current keys.
struct DirectionCount {
  uint32_t sequence = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

class PacketWriter {
 public:
  // Null: no protection yet (before the first NEWKEYS).
  void setSealer(std::unique_ptr<PacketSealer> sealer);
  // Writes one packet holding the concatenation of `parts` into `out` at `used`, and advances
  // `used`. `out` grows only where its size is short: bytes past `used` are old output, and
  // overwriting them spares the zeroing that growing a vector costs (a memset of every packet).
  void write(std::span<const ByteView> parts, Bytes& out, std::size_t& used);
  // Appends one packet to `out`.
  void write(std::span<const ByteView> parts, Bytes& out) {
    std::size_t used = out.size();
    write(parts, out, used);
  }
  void resetSequence() { count_.sequence = 0; }
  const DirectionCount& count() const { return count_; }

 private:
  std::unique_ptr<PacketSealer> sealer_;
  RandomPool random_;
  DirectionCount count_;
};

class PacketReader {
 public:
  void setOpener(std::unique_ptr<PacketOpener> opener);
  // Room for at least `minimum` more bytes, and for the rest of a packet whose length is known.
  std::span<uint8_t> space(std::size_t minimum);
  void commit(std::size_t count);
  // The next packet's payload, decrypted and authenticated, or nothing while more bytes are
  // needed. The view is valid until the next call of next() or space(). An error is final.
  common::Result<std::optional<ByteView>> next();
  // The sequence number of the packet next() gave last.
  uint32_t lastSequence() const { return lastSequence_; }
  void resetSequence() { count_.sequence = 0; }
  const DirectionCount& count() const { return count_; }
  // Bytes received and not yet taken as packets.
  std::size_t buffered() const { return end_ - begin_; }
  // What precedes the first packet (the node's identification lines) is read from here.
  ByteView unread() const { return ByteView(buffer_.data() + begin_, buffered()); }
  void consume(std::size_t count) { begin_ += std::min(count, buffered()); }

 private:
  std::unique_ptr<PacketOpener> opener_;
  Bytes buffer_;
  std::size_t begin_ = 0, end_ = 0;
  // The length of the packet at begin_, once its head has been read.
  std::optional<uint32_t> length_;
  uint32_t lastSequence_ = 0;
  DirectionCount count_;
};

}  // namespace ssh
