#pragma once
// The work a PKCS #12 archive asks for before it yields a key: the iteration counts of its MAC and of
// every password-based encryption inside it. One count of 2^31-1 is hours of hashing, so the counts
// are read and refused before any key is derived from them.
#include <openssl/pkcs12.h>

#include <cstdint>

#include "common/error.h"

namespace credentials {

// The most iterations one archive may ask for, over its MAC and all its encryptions. Archive tools
// write 2,048 to 600,000 per derivation; this is the bound the Java key stores have too.
inline constexpr int64_t kMaxPkcs12Iterations = 5'000'000;

// An error naming what asks for too much when `archive` would cost more than kMaxPkcs12Iterations
// (an scrypt derivation counts N*r*p); no error otherwise, also for archives that will fail to open
// for another reason. To look into encrypted safes it opens them, with the password the MAC
// accepts and only after their own counts passed.
common::Error checkPkcs12WorkFactor(PKCS12* archive);

}  // namespace credentials
