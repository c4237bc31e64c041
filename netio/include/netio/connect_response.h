#pragma once
// Reading a proxy's answer to a CONNECT request without any I/O: the CONNECT client feeds the bytes
// received so far and learns whether the head is complete, needs more bytes, or is malformed.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netio {

// A proxy that sends more than this before the blank line is not answering a CONNECT sensibly;
// stop reading instead of buffering without end.
inline constexpr std::size_t kMaxResponseHeadSize = 16 * 1024;

struct ResponseHead {
  int statusCode = 0;
  std::string statusLine;  // as received, e.g. "HTTP/1.1 403 Forbidden"
  std::string status;      // code and reason as on the status line, e.g. "403 Forbidden"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::size_t headLength = 0;                                // bytes up to and including the blank line

  // Every value of the header `name` (case-insensitive), in order.
  std::vector<std::string> values(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string value(std::string_view name) const;
};

enum class HeadState { Complete, NeedMore, Invalid };

struct HeadParse {
  HeadState state = HeadState::NeedMore;
  ResponseHead head;      // filled when Complete
  std::string error;      // filled when Invalid
  bool tooLarge = false;  // Invalid because no head ended within the limit
};

// `bytes` holds everything received since the request was written; bytes after the head are left
// for the caller (head.headLength tells where they start). A head longer than `maxHead` is Invalid.
HeadParse parseResponseHead(std::string_view bytes, std::size_t maxHead = kMaxResponseHeadSize);

// Body length announced by a complete head: the Content-Length value, 0 when the status carries no
// body, or -1 when the length is unknown (chunked, or delimited by the connection's end).
long long responseBodyLength(const ResponseHead& head);

}  // namespace netio
