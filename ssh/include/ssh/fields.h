#pragma once
// The data types of SSH messages (RFC 4251 section 5): what every message of the protocol core is
// built from and parsed into. The reader never reads past its input: a field that does not fit
// marks it failed, gives an empty value, and every later field is empty too, so a parser reads all
// its fields and checks ok() once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends fields to a byte vector it does not own.
class FieldWriter {
 public:
  explicit FieldWriter(Bytes& out) : out_(out) {}

  void byte(uint8_t value) { out_.push_back(value); }
  void boolean(bool value) { out_.push_back(value ? 1 : 0); }
  void uint32(uint32_t value);
  void uint64(uint64_t value);
  // A length-prefixed string (binary or text).
  void string(ByteView value);
  void string(std::string_view value) { string(asBytes(value)); }
  // An mpint from an unsigned big-endian magnitude: leading zeros dropped, a zero byte added where
  // the top bit is set (RFC 4251 section 5).
  void mpint(ByteView unsignedBigEndian);
  // Comma-separated names as one string.
  void nameList(const std::vector<std::string>& names);
  // Bytes as they are, without a length.
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  Bytes& out_;
};

// Reads fields from bytes it does not own; strings are views into them.
class FieldReader {
 public:
  explicit FieldReader(ByteView input) : input_(input) {}

  uint8_t byte();
  bool boolean() { return byte() != 0; }
  uint32_t uint32();
  uint64_t uint64();
  ByteView string();
  std::string_view text() { return asText(string()); }
  // An mpint's magnitude, big-endian, without the sign byte; a negative value fails the reader.
  ByteView mpint();
  // The names of a name-list; an empty name inside the list fails the reader.
  std::vector<std::string> nameList();
  // The next `count` bytes as they are.
  ByteView raw(std::size_t count);
  ByteView rest();

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && offset_ == input_.size(); }
  std::size_t remaining() const { return ok_ ? input_.size() - offset_ : 0; }
  void fail() { ok_ = false; }

 private:
  ByteView input_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace ssh
