#include "key_derivation.h"

#include <openssl/crypto.h>

#include "openssl_objects.h"

namespace ssh {

SecretBytes encodeSharedSecret(ByteView secret) {
  SecretBytes out;
  out.bytes().reserve(secret.size() + 5);
  FieldWriter(out.bytes()).mpint(secret);
  return out;
}

SecretBytes deriveKey(const EVP_MD* md, ByteView encodedSecret, ByteView exchangeHash, char letter,
                      ByteView sessionId, std::size_t size) {
  const auto hashSize = static_cast<std::size_t>(EVP_MD_get_size(md));
  SecretBytes out;
  // Room for whole hashes up front: growing would leave unwiped copies behind.
  out.bytes().reserve(size + hashSize);
  MdCtx ctx(EVP_MD_CTX_new());
  require(ctx ? 1 : 0, "no hash context");
  while (out.size() < size) {
    require(EVP_DigestInit_ex(ctx.get(), md, nullptr), "hash failed");
    require(EVP_DigestUpdate(ctx.get(), encodedSecret.data(), encodedSecret.size()), "hash failed");
    require(EVP_DigestUpdate(ctx.get(), exchangeHash.data(), exchangeHash.size()), "hash failed");
    if (out.size() == 0) {
      const auto byte = static_cast<uint8_t>(letter);
      require(EVP_DigestUpdate(ctx.get(), &byte, 1), "hash failed");
      require(EVP_DigestUpdate(ctx.get(), sessionId.data(), sessionId.size()), "hash failed");
    } else {
      require(EVP_DigestUpdate(ctx.get(), out.data(), out.size()), "hash failed");
    }
    const std::size_t at = out.size();
    out.bytes().resize(at + hashSize);
    unsigned int n = 0;
    require(EVP_DigestFinal_ex(ctx.get(), out.data() + at, &n), "hash failed");
  }
  OPENSSL_cleanse(out.data() + size, out.size() - size);
  out.bytes().resize(size);
  return out;
}

}  // namespace ssh
