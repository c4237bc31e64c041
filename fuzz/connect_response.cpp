// The CONNECT client's reading of the proxy's answer head. A head found complete must be found so
// again, with the same status, from exactly its own bytes (the client may see it in pieces).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netio/connect_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = netio::parseResponseHead(bytes);
  if (parsed.state != netio::HeadState::Complete) return 0;
  const auto& head = parsed.head;
  if (head.headLength == 0 || head.headLength > bytes.size()) __builtin_trap();
  (void)netio::responseBodyLength(head);
  (void)head.values("Content-Length");
  (void)head.value("proxy-authenticate");

  auto exact = netio::parseResponseHead(bytes.substr(0, head.headLength));
  if (exact.state != netio::HeadState::Complete || exact.head.statusCode != head.statusCode ||
      exact.head.headLength != head.headLength) {
    __builtin_trap();
  }
  return 0;
}
