#include "credentials/keystore.h"

#include <openssl/crypto.h>

namespace credentials {

common::Result<std::vector<PemBlock>> readKeystore(std::string_view data) {
  if (data.size() < 4) return common::Error(std::string(kUnknownKeystoreFormat));
  auto byte = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  std::string_view magic = data.substr(0, 4);
  if (magic == "----" || magic == "CONN") return readPemBlocks(data);
  if (magic == "\xFE\xED\xFE\xED" || magic == "\xCE\xCE\xCE\xCE") return readJavaKeystore(data);
  if (byte(0) == 0x30 && byte(1) == 0x82) {
    // The length's high byte is only a guess at the kind of DER: certificates are often 0x3xx bytes
    // long, but a small PKCS #12 archive (an EC key with its certificate) can be too, and a large
    // certificate is not. Try the guess first and the other kind when it yields nothing.
    bool looksLikeCertificate = byte(2) == 0x03;
    std::vector<PemBlock> blocks;
    if (looksLikeCertificate) blocks = readDerCertificates(data);
    if (blocks.empty()) {
      auto archive = readPkcs12(data);
      if (!archive.ok()) return archive.error();  // an archive after all, and a hostile one
      blocks = std::move(archive).value();
    }
    if (blocks.empty() && !looksLikeCertificate) blocks = readDerCertificates(data);
    return blocks;
  }
  return common::Error(std::string(kUnknownKeystoreFormat));
}

void wipeBlocks(std::vector<PemBlock>& blocks) {
  for (auto& block : blocks) OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
}

}  // namespace credentials
