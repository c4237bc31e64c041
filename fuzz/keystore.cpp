// Every client key-store container the service may send (PEM, DER, PKCS #7, PKCS #12, JKS,
// JCEKS), chosen by its first bytes as in production, and the CA bundle's PEM reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credentials/keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto blocks = credentials::readKeystore(bytes);
  if (blocks.ok()) {
    for (const auto& b : *blocks) (void)credentials::encodePem(b);
    credentials::wipeBlocks(*blocks);
  }
  auto bundle = credentials::readPemBlocks(bytes, credentials::PemReading::caBundle);
  credentials::wipeBlocks(bundle);
  return 0;
}
