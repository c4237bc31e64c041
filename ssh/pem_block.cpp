/*
 * Scans a text for a BEGIN line with an END of the same label and returns a copy of that block.
 * Each candidate that fails moves the search past its own BEGIN mark, so a broken block does not
 * hide a good one after it.
 */
#include "pem_block.h"

namespace ssh {

namespace {
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
}  // namespace

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  size_t searchFrom = 0;
  while (true) {
    const size_t begin = text.find(kBegin, searchFrom);
    if (begin == std::string_view::npos) return std::nullopt;
    // Text before the block is ignored, but a block must start a line.
    if (begin > 0 && text[begin - 1] != '\n') {
      searchFrom = begin + kBegin.size();
      continue;
    }
    const size_t typeStart = begin + kBegin.size();
    const size_t typeEnd = text.find(kDashes, typeStart);
    const size_t lineEnd = text.find('\n', typeStart);
    // The label must close on its own line; without this check, dashes from a later line could end
    // it.
    if (typeEnd == std::string_view::npos || (lineEnd != std::string_view::npos && typeEnd > lineEnd)) {
      searchFrom = typeStart;
      continue;
    }
    PemBlock block;
    block.type = std::string(text.substr(typeStart, typeEnd - typeStart));
    // Built from the label found, so an "RSA PRIVATE KEY" block cannot be ended by the END line of
    // a certificate.
    const std::string endLine = "-----END " + block.type + "-----";
    const size_t end = text.find(endLine, typeEnd);
    if (end == std::string_view::npos) {
      searchFrom = typeStart;
      continue;
    }
    const std::string_view body = text.substr(typeEnd + kDashes.size(), end - typeEnd - kDashes.size());
    block.encrypted =
        body.find("Proc-Type:") != std::string_view::npos && body.find("ENCRYPTED") != std::string_view::npos;
    block.text = std::string(text.substr(begin, end + endLine.size() - begin));
    block.text += '\n';
    return block;
  }
}

}  // namespace ssh
