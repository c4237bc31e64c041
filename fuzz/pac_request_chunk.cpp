// The PAC proxy's reading of a client's first chunk: host, first line, CONNECT and Host targets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pac/request_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view chunk(reinterpret_cast<const char*>(data), size);
  (void)pac::getHostFromRequest(chunk);
  std::string_view line = pac::firstLine(chunk);
  if (line.size() > chunk.size()) __builtin_trap();
  if (auto t = pac::connectTarget(line)) (void)t->address();
  if (auto t = pac::hostLineTarget(chunk)) (void)t->address();
  return 0;
}
