// The SSH public key and signature parsers of the signature check (verifySignature: key blob,
// signature blob, ECDSA's inner signature), and the OpenSSH private key parser behind
// UserKey::fromPem. The input is read three ways: as (string algorithm, string key blob, string
// signature blob, data...), as the body of an "OPENSSH PRIVATE KEY" block, and as the key file's
// text itself (the PEM block finder). A key that parses must sign, and its signature must verify.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "ssh/fields.h"
#include "ssh/public_key.h"
#include "ssh/user_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ssh::ByteView input(data, size);
  ssh::FieldReader fields(input);
  const auto algorithm = fields.text();
  const auto key = fields.string();
  const auto signature = fields.string();
  const auto signedData = fields.rest();
  if (fields.ok()) (void)ssh::verifySignature(algorithm, key, signature, signedData);

  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + common::base64Encode(ssh::asText(input)) +
                          "\n-----END OPENSSH PRIVATE KEY-----\n";
  // The key file's own text only up to the size of a large key file: the PEM block finder searches
  // the rest of the text for the end line of every stray BEGIN line, which took long texts of them
  // most of the target's time.
  constexpr std::size_t kLargestKeyText = 4096;
  const std::string_view asFile = size <= kLargestKeyText ? ssh::asText(input) : std::string_view();
  for (const std::string_view text : {std::string_view(pem), asFile}) {
    if (const auto userKey = ssh::UserKey::fromPem(text)) {
      const auto chosen = userKey->signatureAlgorithm({});
      const auto blob = userKey->sign(chosen, input);
      if (!blob || ssh::verifySignature(chosen, userKey->publicKeyBlob(), blob.value(), input))
        __builtin_trap();
    }
  }
  return 0;
}
