/*
 * Frames outgoing payloads into packets and takes incoming packets apart, with or without a
 * cipher. The writer works out the padding, gathers header, payload parts and padding as pieces,
 * and hands them to the sealer or copies them in the clear. On the reading side the caller fills
 * space(), reports the bytes with commit(), and calls next() until it yields nothing. Both sides
 * count sequence numbers that feed the cipher or MAC, so packets must be handled strictly in
 * order.
 */
#include "packet_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ssh {

namespace {

// Before the first NEWKEYS: the clear framing (RFC 4253 section 6, block size 8).
constexpr PacketFraming kClear{8, false, 0};

void putUint32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

void PacketWriter::setSealer(std::unique_ptr<PacketSealer> sealer) {
  // The sequence number is left alone: it runs on across a key change unless resetSequence() is
  // called.
  sealer_ = std::move(sealer);
  count_.packets = 0;
  count_.bytes = 0;
}

void PacketWriter::write(std::span<const ByteView> parts, Bytes& out, std::size_t& used) {
  const PacketFraming framing = sealer_ ? sealer_->framing() : kClear;
  std::size_t payload = 0;
  for (const auto& part : parts) payload += part.size();
  // The bytes that padding must bring to a block multiple. A 10-byte payload in the clear gives
  // 15, so padding 1, raised to 9 to reach the minimum of 4, and a packet of 24 bytes. Under GCM
  // it gives 11, padding 5, and 20 bytes, of which 16 are block-aligned.
  const std::size_t aligned = (framing.lengthOutsideBlocks ? 0 : 4) + 1 + payload;
  std::size_t padding = framing.blockSize - aligned % framing.blockSize;
  if (padding < 4) padding += framing.blockSize;
  const std::size_t size = 4 + 1 + payload + padding;

  std::array<uint8_t, 5> header{};
  // The length field does not count its own four bytes.
  putUint32(header.data(), static_cast<uint32_t>(size - 4));
  header[4] = static_cast<uint8_t>(padding);
  // With 16-byte blocks the padding is at most 19 bytes (3 raised by 16), so 32 are enough.
  std::array<uint8_t, 32> pad{};
  random_.fill(std::span(pad.data(), padding));

  // Header, the payload's parts, padding: no copy of the payload before it is sealed.
  constexpr std::size_t kMaxPieces = 16;
  std::array<ByteView, kMaxPieces + 2> pieces;
  std::size_t count = 0;
  pieces[count++] = header;
  Bytes joined;
  // The piece array has room for 16 parts besides header and padding; a longer list is joined into
  // one piece first.
  if (parts.size() > kMaxPieces) {
    for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    pieces[count++] = joined;
  } else {
    for (const auto& part : parts) pieces[count++] = part;
  }
  pieces[count++] = ByteView(pad.data(), padding);

  const std::size_t at = used;
  // Growing may move the buffer, so `parts` must not point into `out`, and the write address is
  // taken only afterwards.
  if (out.size() < at + size + framing.tagSize) out.resize(at + size + framing.tagSize);
  used = at + size + framing.tagSize;
  if (sealer_) {
    sealer_->seal(count_.sequence, std::span(pieces.data(), count), size, out.data() + at);
  } else {
    std::size_t offset = at;
    forEachPiece(std::span(pieces.data(), count), 0, [&](const uint8_t* data, std::size_t n) {
      std::memcpy(out.data() + offset, data, n);
      offset += n;
    });
  }
  ++count_.sequence;
  ++count_.packets;
  count_.bytes += size;
}

void PacketReader::setOpener(std::unique_ptr<PacketOpener> opener) {
  // Applies from the next packet whose head is read, including bytes already buffered.
  opener_ = std::move(opener);
  count_.packets = 0;
  count_.bytes = 0;
}

std::span<uint8_t> PacketReader::space(std::size_t minimum) {
  // With nothing pending, filling restarts at the front and no bytes need moving.
  if (begin_ == end_) begin_ = end_ = 0;
  const PacketFraming framing = opener_ ? opener_->framing() : kClear;
  // A packet whose length is known has been checked against the limit: its room may be made now.
  const std::size_t packetRest =
      length_ ? std::max<std::size_t>(4 + *length_ + framing.tagSize, buffered()) - buffered() : 0;
  // With a known length of 1008, a 16-byte tag and 28 bytes buffered, the packet still needs 1028
  // - 28 = 1000 bytes.
  const std::size_t wanted = std::max(minimum, packetRest);
  if (buffer_.size() - end_ < wanted) {
    // Reclaims the space of consumed packets before growing. This shifts the data, which is why
    // earlier payload views end here.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
  }
  return std::span(buffer_.data() + end_, buffer_.size() - end_);
}

void PacketReader::commit(std::size_t count) {
  end_ += std::min(count, buffer_.size() - end_);
}

common::Result<std::optional<ByteView>> PacketReader::next() {
  const PacketFraming framing = opener_ ? opener_->framing() : kClear;
  uint8_t* packet = buffer_.data() + begin_;
  // The head is processed once per packet, even if next() is called again while the rest is
  // arriving: an opener may decrypt it in place and advance its key stream.
  if (!length_) {
    const std::size_t head = opener_ ? opener_->headSize() : 4;
    if (buffered() < head) return std::optional<ByteView>();
    const uint32_t length = opener_ ? opener_->packetLength(count_.sequence, packet)
                                    : (uint32_t{packet[0]} << 24) | (uint32_t{packet[1]} << 16) |
                                          (uint32_t{packet[2]} << 8) | packet[3];
    if (length > kMaxPacketLength)
      return common::errorf("the node sent a packet of {} bytes, over the limit of {}", length,
                            kMaxPacketLength);
    // Padding length byte, at least four bytes of padding, at least one byte of payload.
    if (length < 6) return common::errorf("the node sent a packet of {} bytes, too short", length);
    // Mirrors the writer's alignment: a length of 28 fits 16-byte blocks when the field counts
    // (32), but not when it lies outside.
    if (((framing.lengthOutsideBlocks ? 0 : 4) + std::size_t{length}) % framing.blockSize != 0)
      return common::errorf("the node sent a packet of {} bytes, not a multiple of the cipher's block",
                            length);
    // An opener may subtract its head size from the packet size, so the packet must not be
    // smaller.
    if (4 + std::size_t{length} < head)
      return common::errorf("the node sent a packet of {} bytes, too short", length);
    length_ = length;
  }
  const std::size_t size = 4 + std::size_t{*length_};
  // Keeps `length_` and `begin_`, so a later call resumes at this check.
  if (buffered() < size + framing.tagSize) return std::optional<ByteView>();
  if (opener_ && !opener_->open(count_.sequence, packet, size))
    return common::makeError("a packet from the node failed its integrity check (MAC or tag)");
  const uint32_t padding = packet[4];
  // At least one payload byte must remain: for a length of 12, padding may be at most 10. This
  // also keeps the subtraction below from wrapping.
  if (padding < 4 || padding + 1 >= *length_)
    return common::errorf("the node sent a packet with a bad padding length ({} of {})", padding, *length_);
  const ByteView payload(packet + 5, *length_ - padding - 1);
  lastSequence_ = count_.sequence++;
  ++count_.packets;
  count_.bytes += size;
  // Steps past the packet and its tag without touching the bytes, so the returned view still
  // points at the payload.
  begin_ += size + framing.tagSize;
  length_.reset();
  return std::optional<ByteView>(payload);
}

}  // namespace ssh
