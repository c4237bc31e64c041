#pragma once
// What a channel received and its reader has not taken yet.
//
// Held in blocks of kBlock bytes, so the memory follows the bytes held: at most one block more
// than them, whatever the pattern of packets and reads (a node sending one byte per packet fills
// blocks as well as one sending full packets). Nothing is moved as the reader takes bytes, a block
// goes as soon as it is read, and a drained channel holds no block at all. How much may be held
// is not decided here: the channel's receive window bounds it.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "ssh/fields.h"

namespace ssh {

class ChannelBuffer {
 public:
  // The largest data packet we take, so a full packet fills a block.
  static constexpr std::size_t kBlock = 32 * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The room its blocks take, read or not.
  std::size_t room() const {
    std::size_t total = 0;
    for (const Bytes& block : blocks_) total += block.capacity();
    return total;
  }

  void append(ByteView data) {
    while (!data.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
      }
      Bytes& last = blocks_.back();
      const std::size_t n = std::min(data.size(), kBlock - last.size());
      last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      size_ += n;
    }
  }

  // Moves up to into.size() bytes, oldest first; returns how many.
  std::size_t take(std::span<uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size() && first_ < blocks_.size()) {
      Bytes& block = blocks_[first_];
      const std::size_t n = std::min(into.size() - done, block.size() - offset_);
      std::memcpy(into.data() + done, block.data() + offset_, n);
      done += n;
      offset_ += n;
      if (offset_ == block.size()) {
        block = Bytes();
        ++first_;
        offset_ = 0;
      }
    }
    size_ -= done;
    if (first_ == blocks_.size()) {
      clear();
    } else if (first_ * 2 >= blocks_.size()) {
      // The list of blocks read keeps no more entries than the blocks still held.
      blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
    return done;
  }

  void clear() {
    std::vector<Bytes>().swap(blocks_);
    first_ = 0;
    offset_ = 0;
    size_ = 0;
  }

 private:
  std::vector<Bytes> blocks_;
  // The oldest block not yet read, and where in it the reader is.
  std::size_t first_ = 0;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ssh
