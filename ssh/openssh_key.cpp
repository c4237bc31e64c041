#include "openssh_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string_view>

#include "common/base64.h"

namespace ssh {

namespace {

void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

std::string_view bytesOf(const std::array<uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

// Wipes key material on every path out of the encoder.
struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

std::string ed25519ToOpenSsh(const std::array<uint8_t, 32>& privateSeed,
                             const std::array<uint8_t, 32>& publicKey) {
  constexpr std::string_view kType = "ssh-ed25519";
  std::string publicBlob;
  putString(publicBlob, kType);
  putString(publicBlob, bytesOf(publicKey));

  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  Wiped secret;
  secret.s.append(bytesOf(privateSeed));
  secret.s.append(bytesOf(publicKey));

  Wiped privateSection;
  putU32(privateSection.s, check);
  putU32(privateSection.s, check);
  putString(privateSection.s, kType);
  putString(privateSection.s, bytesOf(publicKey));
  putString(privateSection.s, secret.s);
  putString(privateSection.s, "");  // comment
  for (char pad = 1; privateSection.s.size() % 8 != 0; ++pad) privateSection.s.push_back(pad);

  Wiped blob;
  blob.s.append("openssh-key-v1");
  blob.s.push_back('\0');
  putString(blob.s, "none");  // cipher
  putString(blob.s, "none");  // kdf
  putString(blob.s, "");      // kdf options
  putU32(blob.s, 1);
  putString(blob.s, publicBlob);
  putString(blob.s, privateSection.s);

  Wiped encoded{common::base64Encode(blob.s)};
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < encoded.s.size(); i += 70) {
    pem.append(encoded.s, i, 70);
    pem.push_back('\n');
  }
  pem.append("-----END OPENSSH PRIVATE KEY-----\n");
  return pem;
}

}  // namespace ssh
