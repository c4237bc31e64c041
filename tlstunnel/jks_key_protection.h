#pragma once
// The two ways Java key stores protect a private key: JKS's SHA-1 key stream with a SHA-1 check,
// and JCEKS's PBEWithMD5AndTripleDES. Both take the EncryptedPrivateKeyInfo of the entry and the
// password (here always empty) and give the PKCS #8 PrivateKeyInfo, or nothing when the entry
// cannot be opened with that password.
#include <optional>
#include <string>
#include <string_view>

namespace tlstunnel {

// The highest PBE iteration count accepted; Java itself refuses more.
inline constexpr long kMaxJavaPbeIterations = 5'000'000;

std::optional<std::string> recoverJavaPrivateKey(std::string_view encryptedPrivateKeyInfo,
                                                 std::u16string_view password = u"");

}  // namespace tlstunnel
