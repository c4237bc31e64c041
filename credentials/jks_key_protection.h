#pragma once
// The two ways Java key stores protect a private key: JKS's SHA-1 key stream with a SHA-1 check,
// and JCEKS's PBEWithMD5AndTripleDES. Both take the EncryptedPrivateKeyInfo of the entry and the
// password (here always empty) and give the PKCS #8 PrivateKeyInfo, or nothing when the entry
// cannot be opened with that password.
#include <optional>
#include <string>
#include <string_view>

namespace credentials {

// The most PBE iterations one key store may ask for, over all its keys (Java refuses a single key
// with more), so that a hostile store costs seconds at worst, not hours.
inline constexpr long kMaxJavaPbeIterations = 5'000'000;

// `iterationBudget` is what is left of kMaxJavaPbeIterations for this store; a key asking for more
// is not opened.
std::optional<std::string> recoverJavaPrivateKey(std::string_view encryptedPrivateKeyInfo,
                                                 long& iterationBudget, std::u16string_view password = u"");

}  // namespace credentials
