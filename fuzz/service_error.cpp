// The service's error body: any bytes decode to an error record or a decoding error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serviceconnector/serviceconnector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto error = serviceconnector::ServiceErrorFromJson(body);
  if (!error.ok()) (void)error.error().message();
  return 0;
}
