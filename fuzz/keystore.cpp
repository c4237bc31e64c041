// Every client key-store container the service may send (PEM, DER, PKCS #7, PKCS #12, JKS,
// JCEKS), chosen by its first bytes as in production, and the CA bundle's PEM reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tlstunnel/keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto blocks = tlstunnel::readKeystore(bytes);
  if (blocks.ok()) {
    for (const auto& b : *blocks) (void)tlstunnel::encodePem(b);
    tlstunnel::wipeBlocks(*blocks);
  }
  auto bundle = tlstunnel::readPemBlocks(bytes, tlstunnel::PemReading::caBundle);
  tlstunnel::wipeBlocks(bundle);
  return 0;
}
