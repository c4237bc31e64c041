#pragma once
// The monitoring API's bearer token: read once from a file private to its owner, and compared in
// constant time. /info and /metrics tell more about a session than a probe needs to know; with a
// token, only who can read the file learns it.
#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace monitor {

// The token in `path`: the file's content without its trailing line end. An error names the
// file, never what it holds: it cannot be read, is not a regular file, group or others may use it
// (as for SSH keys, mode 0600 or stricter), is empty, larger than a token can be, or holds a byte
// that an Authorization header cannot carry.
common::Result<std::string> readApiToken(const std::string& path);

class BearerCheck {
 public:
  explicit BearerCheck(std::string_view token);
  // Whether an Authorization header's value (empty when there was none) is "Bearer <the token>".
  // Digests of equal length are compared in constant time: how long it takes says nothing about
  // how much of a guess was right.
  bool admits(std::string_view authorization) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

}  // namespace monitor
