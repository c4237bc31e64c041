#pragma once
// Public keys as SSH encodes them (RFC 4253 section 6.6, RFC 5656, RFC 8709, RFC 8332): the check of
// the host key's signature over the exchange hash.
#include <string_view>

#include "common/error.h"
#include "ssh/fields.h"

namespace ssh {

// Checks a signature blob made with `algorithm` by the key of `publicKeyBlob` over `data`
// (ssh-ed25519, ecdsa-sha2-nistp256/384/521, rsa-sha2-256/512). An empty error when it verifies.
common::Error verifySignature(std::string_view algorithm, ByteView publicKeyBlob, ByteView signatureBlob,
                              ByteView data);

}  // namespace ssh
