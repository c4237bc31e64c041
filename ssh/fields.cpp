#include "ssh/fields.h"

namespace ssh {

void FieldWriter::uint32(uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(value >> shift));
}

void FieldWriter::uint64(uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(value >> shift));
}

void FieldWriter::string(ByteView value) {
  uint32(static_cast<uint32_t>(value.size()));
  raw(value);
}

void FieldWriter::mpint(ByteView magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  const auto digits = magnitude.subspan(skip);
  const bool pad = !digits.empty() && (digits[0] & 0x80) != 0;
  uint32(static_cast<uint32_t>(digits.size() + (pad ? 1 : 0)));
  if (pad) byte(0);
  raw(digits);
}

void FieldWriter::nameList(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  string(std::string_view(joined));
}

ByteView FieldReader::raw(std::size_t count) {
  if (!ok_ || input_.size() - offset_ < count) {
    ok_ = false;
    return {};
  }
  const auto out = input_.subspan(offset_, count);
  offset_ += count;
  return out;
}

ByteView FieldReader::rest() {
  return raw(remaining());
}

uint8_t FieldReader::byte() {
  const auto b = raw(1);
  return b.empty() ? 0 : b[0];
}

uint32_t FieldReader::uint32() {
  const auto b = raw(4);
  if (b.empty()) return 0;
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

uint64_t FieldReader::uint64() {
  const uint64_t high = uint32();
  const uint64_t low = uint32();
  return ok_ ? (high << 32) | low : 0;
}

ByteView FieldReader::string() {
  const uint32_t length = uint32();
  return raw(length);
}

ByteView FieldReader::mpint() {
  auto value = string();
  if (!value.empty() && (value[0] & 0x80) != 0) {
    ok_ = false;
    return {};
  }
  while (!value.empty() && value[0] == 0) value = value.subspan(1);
  return value;
}

std::vector<std::string> FieldReader::nameList() {
  const auto joined = text();
  std::vector<std::string> names;
  if (!ok_ || joined.empty()) return names;
  std::size_t start = 0;
  while (true) {
    const auto comma = joined.find(',', start);
    const auto name =
        joined.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (name.empty()) {
      ok_ = false;
      return {};
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace ssh
