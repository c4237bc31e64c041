#pragma once
// The exchange hash's inputs and the keys derived from it (RFC 4253 sections 7.2 and 8, RFC 5656
// section 4, RFC 8731).
#include <openssl/evp.h>

#include "secret_bytes.h"
#include "ssh/fields.h"

namespace ssh {

// The shared secret K as the hashes take it: an mpint, length field included.
SecretBytes encodeSharedSecret(ByteView secret);

// HASH(K || H || letter || session_id), extended by HASH(K || H || K1 || ...) to `size` bytes.
// Letters: 'A'/'B' the IVs client-to-server/server-to-client, 'C'/'D' the keys, 'E'/'F' the MAC keys.
SecretBytes deriveKey(const EVP_MD* md, ByteView encodedSecret, ByteView exchangeHash, char letter,
                      ByteView sessionId, std::size_t size);

}  // namespace ssh
