#pragma once
// The node's identification (RFC 4253 section 4.2): lines it may send before its version line,
// then "SSH-2.0-..." (or "SSH-1.99-...", a server that also speaks 2.0), each ended by CR LF or a
// bare LF. Lines are bounded in number and length: the version comes within a few hundred bytes
// from any real server.
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"
#include "ssh/fields.h"

namespace ssh {

constexpr std::size_t kMaxIdentificationLine = 255;
constexpr int kMaxLinesBeforeVersion = 32;

class IdentificationReader {
 public:
  // Reads from the start of the node's stream; `consumed` tells how many bytes were taken. The
  // version line once it has come (without its line end), nothing while more bytes are needed.
  common::Result<std::optional<std::string>> read(ByteView input, std::size_t& consumed);

 private:
  int linesBefore_ = 0;
};

}  // namespace ssh
