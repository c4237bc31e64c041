#pragma once
// Key-store reading: whatever container the service sends as the client key store (PEM text, DER
// certificates, PKCS #7, PKCS #12, JKS or JCEKS) comes out as a list of PEM blocks, in the order the
// key pair is built from.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace credentials {

struct PemBlock {
  std::string type;                                          // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;  // RFC 1421 header lines, in order
  std::string bytes;                                         // the decoded contents (DER)
};

inline constexpr std::string_view kUnknownKeystoreFormat = "unable to guess format for input stream";

// Recognises the container from its first four bytes and returns its blocks. An unrecognised
// container is an error, and so is a PKCS #12 archive that asks for too much key-derivation work; a
// fault inside a recognised container ends reading, and the blocks found before it are returned.
common::Result<std::vector<PemBlock>> readKeystore(std::string_view data);

// Every block of PEM text in order; text outside blocks is skipped. A key store's reading stops at a
// malformed block or at one longer than kMaxPemBlock bytes of text; a CA bundle's skips malformed
// blocks and has no block limit.
inline constexpr size_t kMaxPemBlock = 64 * 1024;
enum class PemReading { keyStore, caBundle };
std::vector<PemBlock> readPemBlocks(std::string_view text, PemReading mode = PemReading::keyStore);
std::string encodePem(const PemBlock& block);

// DER X.509 certificates (one or more, concatenated) as "CERTIFICATE" blocks, or, when they do not
// parse, PKCS #7 signed data as one "PKCS7" block; empty when neither parses.
std::vector<PemBlock> readDerCertificates(std::string_view data);
// Certificates and key of a PKCS #12 archive protected by the empty password; an error only for an
// archive that asks for more key-derivation work than we give it (kMaxPkcs12Iterations).
common::Result<std::vector<PemBlock>> readPkcs12(std::string_view data);
// Entries of a JKS or JCEKS key store whose keys are protected by the empty password.
std::vector<PemBlock> readJavaKeystore(std::string_view data);

// Overwrites the decoded contents so that key material does not linger in freed memory.
void wipeBlocks(std::vector<PemBlock>& blocks);

}  // namespace credentials
