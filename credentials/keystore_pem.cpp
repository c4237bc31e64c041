// PEM text: "-----BEGIN <type>-----", optional "Name: value" header lines ended by a blank line,
// base64 contents, "-----END <type>-----".
#include <openssl/crypto.h>

#include <optional>

#include "common/base64.h"
#include "credentials/keystore.h"

namespace credentials {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimRight(s);
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Splits off the next line (without its line feed); `rest` moves past it.
std::string_view nextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// The block type of a BEGIN line, or nothing when the line is not one.
std::optional<std::string_view> beginType(std::string_view line) {
  line = trimRight(line);
  if (line.size() < kBegin.size() + kDashes.size() || line.substr(0, kBegin.size()) != kBegin ||
      line.substr(line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

enum class BlockOutcome { ok, malformed, tooLong };

// Parses the lines after a BEGIN line up to the matching END line. A BEGIN line inside the block
// makes it malformed and is left in `rest`, so that skipping a bad block never rescans text.
BlockOutcome readBlockBody(std::string_view type, std::string_view& rest, size_t budget, PemBlock& block) {
  std::string endLine = std::string(kEnd).append(type).append(kDashes);
  std::string base64;
  bool inHeaders = true;
  size_t used = 0;
  while (!rest.empty()) {
    std::string_view before = rest;
    std::string_view line = nextLine(rest);
    used += line.size() + 1;
    if (used > budget) return BlockOutcome::tooLong;
    if (beginType(line)) {
      rest = before;
      return BlockOutcome::malformed;
    }
    std::string_view trimmed = trimRight(line);
    if (trimmed == endLine) {
      auto decoded = common::base64Decode(base64);
      if (decoded.error) return BlockOutcome::malformed;
      block.type = std::string(type);
      block.bytes = std::move(decoded.bytes);
      return BlockOutcome::ok;
    }
    if (inHeaders) {
      size_t colon = trimmed.find(':');
      if (colon != std::string_view::npos) {
        block.headers.emplace_back(trim(trimmed.substr(0, colon)), trim(trimmed.substr(colon + 1)));
        continue;
      }
      inHeaders = false;
      if (!block.headers.empty() && trim(trimmed).empty()) continue;
    }
    for (char c : trimmed) {
      if (!isSpace(c)) base64.push_back(c);
    }
  }
  return BlockOutcome::malformed;  // no END line
}

}  // namespace

std::vector<PemBlock> readPemBlocks(std::string_view text, PemReading mode) {
  std::vector<PemBlock> blocks;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    auto type = beginType(line);
    if (!type) continue;
    PemBlock block;
    size_t budget = std::string_view::npos;
    if (mode == PemReading::keyStore)
      budget = kMaxPemBlock > line.size() + 1 ? kMaxPemBlock - line.size() - 1 : 0;
    BlockOutcome outcome = readBlockBody(*type, rest, budget, block);
    if (outcome == BlockOutcome::ok) {
      blocks.push_back(std::move(block));
    } else if (mode == PemReading::keyStore) {
      OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
      break;
    }
  }
  return blocks;
}

std::string encodePem(const PemBlock& block) {
  std::string out = std::string(kBegin).append(block.type).append(kDashes).append("\n");
  for (const auto& [name, value] : block.headers) out.append(name).append(": ").append(value).append("\n");
  if (!block.headers.empty()) out.append("\n");
  std::string encoded = common::base64Encode(block.bytes);
  for (size_t i = 0; i < encoded.size(); i += 64) out.append(encoded, i, 64).append("\n");
  out.append(kEnd).append(block.type).append(kDashes).append("\n");
  return out;
}

}  // namespace credentials
