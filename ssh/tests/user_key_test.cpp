// The user key and the signature check against OpenSSH's ssh-keygen as the independent party: the
// public blobs it prints, the signatures it checks and the ones it makes (in its SSHSIG format,
// OpenSSH's PROTOCOL.sshsig, whose signed structure is signed with the same SSH signature blobs).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <tuple>

#include "common/base64.h"
#include "ssh/public_key.h"
#include "ssh/test_peers.h"
#include "ssh/user_key.h"

namespace ssh::testing {
namespace {

constexpr std::string_view kNamespace = "darorod-test";
constexpr std::string_view kMessage = "the message that is signed\n";

Bytes toBytes(std::string_view text) {
  const auto view = asBytes(text);
  return {view.begin(), view.end()};
}

// The blob of "type base64 [comment]".
Bytes blobOfLine(const std::string& line) {
  const auto start = line.find(' ') + 1;
  const auto end = line.find(' ', start);
  return toBytes(
      common::base64Decode(line.substr(start, end == std::string::npos ? end : end - start)).bytes);
}

std::string typeOfLine(const std::string& line) {
  return line.substr(0, line.find(' '));
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What an SSHSIG signature signs: the namespace and a SHA-512 of the message, in a fixed frame.
Bytes sshsigSignedData(std::string_view message) {
  Bytes hash(SHA512_DIGEST_LENGTH);
  SHA512(asBytes(message).data(), message.size(), hash.data());
  Bytes out;
  FieldWriter w(out);
  w.raw(asBytes("SSHSIG"));
  w.string(kNamespace);
  w.string(std::string_view());
  w.string(std::string_view("sha512"));
  w.string(ByteView(hash));
  return out;
}

std::string sshsigArmoured(const Bytes& publicKey, const Bytes& signature) {
  Bytes blob;
  FieldWriter w(blob);
  w.raw(asBytes("SSHSIG"));
  w.uint32(1);
  w.string(ByteView(publicKey));
  w.string(kNamespace);
  w.string(std::string_view());
  w.string(std::string_view("sha512"));
  w.string(ByteView(signature));
  const std::string encoded = common::base64Encode(asText(blob));
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

struct Unwrapped {
  Bytes publicKey;
  Bytes signature;
};
Unwrapped sshsigUnwrap(const std::string& armoured) {
  const auto begin = armoured.find('\n') + 1;
  const auto end = armoured.find("-----END");
  const Bytes blob = toBytes(common::base64Decode(armoured.substr(begin, end - begin)).bytes);
  FieldReader r(blob);
  EXPECT_EQ(asText(r.raw(6)), "SSHSIG");
  EXPECT_EQ(r.uint32(), 1u);
  const auto publicKey = r.string();
  EXPECT_EQ(r.text(), kNamespace);
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.text(), "sha512");
  const auto signature = r.string();
  EXPECT_TRUE(r.atEnd());
  return {{publicKey.begin(), publicKey.end()}, {signature.begin(), signature.end()}};
}

std::vector<std::string> algorithmsOf(const UserKey& key) {
  if (key.keyType() == "ssh-rsa") return {"rsa-sha2-256", "rsa-sha2-512"};
  return {std::string(key.keyType())};
}

struct Mutation {
  std::string name;
  std::function<void(std::string& algorithm, Bytes& key, Bytes& signature, Bytes& data)> apply;
};

class UserKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testsupport::TempDir>();
    keys_ = std::make_unique<std::vector<TestKey>>(makeKeys(*dir_));
    // The curves and formats makeKeys leaves out, from each tool.
    const std::vector<std::pair<std::string, std::string>> more = {
        {"ecdsa384-openssh", "ssh-keygen -q -t ecdsa -b 384 -N '' -f @"},
        {"ecdsa521-openssh", "ssh-keygen -q -t ecdsa -b 521 -N '' -f @"},
        {"ec384-sec1", "openssl ecparam -name secp384r1 -genkey -noout -out @"},
        {"ec521-pkcs8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out @"},
        {"rsa1024-pkcs1", "openssl genrsa -traditional -out @ 1024"},
        {"ed25519-openssh-uncommented", "ssh-keygen -q -t ed25519 -C '' -N '' -f @"},
    };
    for (const auto& [name, recipe] : more) {
      const std::string file = dir_->file(name);
      std::string command = recipe;
      command.replace(command.find('@'), 1, file);
      shell(command + " && chmod 600 " + file);
      keys_->push_back({name, testsupport::readFile(file), trimmed(shell("ssh-keygen -y -f " + file))});
    }
  }
  static void TearDownTestSuite() {
    keys_.reset();
    dir_.reset();
  }
  static std::string shell(const std::string& command) { return run({"/bin/sh", "-c", command}); }
  static const TestKey& named(const std::string& name) {
    for (const auto& key : *keys_) {
      if (key.name == name) return key;
    }
    throw std::runtime_error("no key " + name);
  }
  // ssh-keygen's verdict on an SSHSIG of kMessage by the key of `authorizedLine`.
  static bool sshKeygenAccepts(const std::string& authorizedLine, const std::string& armoured) {
    writeFile(dir_->file("signers"), "signer " + authorizedLine + "\n");
    writeFile(dir_->file("message"), kMessage);
    writeFile(dir_->file("message.sig"), armoured);
    const auto result = testsupport::runProcess(
        {"/bin/sh", "-c",
         "ssh-keygen -Y verify -f " + dir_->file("signers") + " -I signer -n " + std::string(kNamespace) +
             " -s " + dir_->file("message.sig") + " < " + dir_->file("message")});
    return result.status == 0;
  }
  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<std::vector<TestKey>> keys_;
};

TEST_F(UserKeyTest, EveryFormatSignsWhatSshKeygenAccepts) {
  const Bytes signedData = sshsigSignedData(kMessage);
  for (const auto& testKey : *keys_) {
    SCOPED_TRACE(testKey.name);
    const auto key = UserKey::fromPem(testKey.pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->keyType(), typeOfLine(testKey.authorizedLine));
    EXPECT_EQ(key->publicKeyBlob(), blobOfLine(testKey.authorizedLine));
    for (const auto& algorithm : algorithmsOf(*key)) {
      SCOPED_TRACE(algorithm);
      const auto signature = key->sign(algorithm, signedData);
      ASSERT_TRUE(signature) << signature.error().text();
      EXPECT_FALSE(verifySignature(algorithm, key->publicKeyBlob(), signature.value(), signedData));
      EXPECT_TRUE(verifySignature(algorithm, key->publicKeyBlob(), signature.value(), asBytes("other data")));
      EXPECT_TRUE(
          sshKeygenAccepts(testKey.authorizedLine, sshsigArmoured(key->publicKeyBlob(), signature.value())));
    }
  }
  // The check itself refuses what it should: a signature over another message.
  const auto key = UserKey::fromPem(named("ed25519-openssh").pem);
  const auto other = key->sign("ssh-ed25519", sshsigSignedData("another message"));
  EXPECT_FALSE(sshKeygenAccepts(named("ed25519-openssh").authorizedLine,
                                sshsigArmoured(key->publicKeyBlob(), other.value())));
}

TEST_F(UserKeyTest, SignaturesOfSshKeygenVerify) {
  const Bytes signedData = sshsigSignedData(kMessage);
  writeFile(dir_->file("message"), kMessage);
  for (const auto& [name, algorithm] : std::vector<std::pair<std::string, std::string>>{
           {"ed25519-openssh", "ssh-ed25519"},
           {"ecdsa-openssh", "ecdsa-sha2-nistp256"},
           {"ecdsa384-openssh", "ecdsa-sha2-nistp384"},
           {"ecdsa521-openssh", "ecdsa-sha2-nistp521"},
           {"rsa-openssh", "rsa-sha2-512"},
       }) {
    SCOPED_TRACE(name);
    ::unlink(dir_->file("message.sig").c_str());
    shell("ssh-keygen -q -Y sign -f " + dir_->file(name) + " -n " + std::string(kNamespace) + " " +
          dir_->file("message"));
    const auto [publicKey, signature] = sshsigUnwrap(testsupport::readFile(dir_->file("message.sig")));
    EXPECT_EQ(publicKey, blobOfLine(named(name).authorizedLine));
    EXPECT_FALSE(verifySignature(algorithm, publicKey, signature, signedData));
    EXPECT_TRUE(verifySignature(algorithm, publicKey, signature, sshsigSignedData("another message")));
  }
}

// An RSA key of `bits` from openssl, its blob and a valid rsa-sha2-512 signature over `data`, made
// with OpenSSL directly (the user key refuses keys this small).
struct ForeignRsa {
  Bytes blob;
  Bytes signature;
};
ForeignRsa foreignRsa(const std::string& pem, ByteView data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  EXPECT_TRUE(key);
  const auto bn = [&](const char* name) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &value);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, out.data());
    BN_free(value);
    return out;
  };
  ForeignRsa out;
  FieldWriter blob(out.blob);
  blob.string(std::string_view("ssh-rsa"));
  blob.mpint(bn(OSSL_PKEY_PARAM_RSA_E));
  blob.mpint(bn(OSSL_PKEY_PARAM_RSA_N));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()), 1);
  Bytes raw(length);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), raw.data(), &length, data.data(), data.size()), 1);
  FieldWriter signature(out.signature);
  signature.string(std::string_view("rsa-sha2-512"));
  signature.string(ByteView(raw));
  return out;
}

// Rebuilds a blob of strings with one of them changed.
Bytes replaceField(const Bytes& blob, std::size_t index, ByteView value) {
  FieldReader r(blob);
  Bytes out;
  FieldWriter w(out);
  for (std::size_t i = 0; r.remaining() > 0; ++i) {
    const auto field = r.string();
    w.string(i == index ? value : field);
  }
  return out;
}

TEST_F(UserKeyTest, BadSignaturesAndKeysAreRefused) {
  const Bytes data = toBytes(kMessage);
  struct Base {
    std::string name;
    std::string algorithm;
    Bytes key;
    Bytes signature;
  };
  std::vector<Base> bases;
  for (const auto& [name, algorithm] :
       std::vector<std::pair<std::string, std::string>>{{"ed25519-openssh", "ssh-ed25519"},
                                                        {"ec-sec1", "ecdsa-sha2-nistp256"},
                                                        {"ecdsa521-openssh", "ecdsa-sha2-nistp521"},
                                                        {"rsa-pkcs1", "rsa-sha2-512"}}) {
    const auto key = UserKey::fromPem(named(name).pem);
    ASSERT_TRUE(key);
    bases.push_back({name, algorithm, key->publicKeyBlob(), key->sign(algorithm, data).value()});
  }

  const auto flip = [](Bytes& bytes, std::size_t index) { bytes[index] ^= 0x01; };
  const std::vector<Mutation> everyKey = {
      {"none (the base case verifies)", [](auto&...) {}},
      {"no key", [](auto&, Bytes& key, auto&, auto&) { key.clear(); }},
      {"no signature", [](auto&, auto&, Bytes& signature, auto&) { signature.clear(); }},
      {"unknown algorithm", [](std::string& algorithm, auto&...) { algorithm = "ssh-dss"; }},
      {"SHA-1 RSA name", [](std::string& algorithm, auto&...) { algorithm = "ssh-rsa"; }},
      {"algorithm of another key type",
       [](std::string& algorithm, auto&...) {
         algorithm = algorithm == "ssh-ed25519" ? "ecdsa-sha2-nistp256" : "ssh-ed25519";
       }},
      {"key blob with a trailing byte", [](auto&, Bytes& key, auto&, auto&) { key.push_back(0); }},
      {"signature blob with a trailing byte",
       [](auto&, auto&, Bytes& signature, auto&) { signature.push_back(0); }},
      {"last signature byte flipped",
       [&](auto&, auto&, Bytes& signature, auto&) { flip(signature, signature.size() - 1); }},
      {"data byte flipped", [&](auto&, auto&, auto&, Bytes& input) { flip(input, 3); }},
      {"signature blob names another algorithm",
       [](auto&, auto&, Bytes& signature, auto&) {
         signature = replaceField(signature, 0, asBytes("ssh-ed448"));
       }},
      {"key type name changed",
       [](auto&, Bytes& key, auto&, auto&) { key = replaceField(key, 0, asBytes("ssh-ed448")); }},
  };
  for (const auto& base : bases) {
    for (const auto& mutation : everyKey) {
      SCOPED_TRACE(base.name + ": " + mutation.name);
      auto [algorithm, key, signature, input] = std::tuple{base.algorithm, base.key, base.signature, data};
      mutation.apply(algorithm, key, signature, input);
      EXPECT_EQ(!verifySignature(algorithm, key, signature, input), mutation.name.starts_with("none"));
    }
    // Every truncation of either blob.
    for (std::size_t length = 0; length < base.key.size(); ++length) {
      EXPECT_TRUE(verifySignature(base.algorithm, ByteView(base.key).first(length), base.signature, data))
          << base.name << " key cut to " << length;
    }
    for (std::size_t length = 0; length < base.signature.size(); ++length) {
      EXPECT_TRUE(verifySignature(base.algorithm, base.key, ByteView(base.signature).first(length), data))
          << base.name << " signature cut to " << length;
    }
  }

  // ECDSA: the curve named three times (key type, curve identifier, algorithm) must agree, and the
  // inner signature must be exactly two positive mpints.
  const Base& ec = bases[1];
  FieldReader keyFields(ec.key);
  (void)keyFields.string();
  (void)keyFields.string();
  const Bytes point = [&] {
    const auto q = keyFields.string();
    return Bytes(q.begin(), q.end());
  }();
  FieldReader signatureFields(ec.signature);
  (void)signatureFields.string();
  const auto inner = signatureFields.string();
  const auto withInner = [&](const Bytes& newInner) { return replaceField(ec.signature, 1, newInner); };
  const auto innerWith = [&](auto extra) {
    Bytes out(inner.begin(), inner.end());
    extra(out);
    return out;
  };
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02 | (point.back() & 1);
  Bytes offCurve = point;
  flip(offCurve, offCurve.size() - 1);
  Bytes zeroR;
  FieldWriter(zeroR).mpint({});
  {
    FieldReader r(inner);
    (void)r.string();
    FieldWriter(zeroR).raw(r.rest());
  }
  Bytes longR;
  FieldWriter(longR).mpint(Bytes(33, 0x01));
  {
    FieldReader r(inner);
    (void)r.string();
    FieldWriter(longR).raw(r.rest());
  }
  const std::vector<std::tuple<std::string, std::string, Bytes, Bytes>> ecdsaCases = {
      {"identifier of another curve", ec.algorithm, replaceField(ec.key, 1, asBytes("nistp384")),
       ec.signature},
      {"key type of another curve", "ecdsa-sha2-nistp384",
       replaceField(ec.key, 0, asBytes("ecdsa-sha2-nistp384")), ec.signature},
      {"algorithm of another curve", "ecdsa-sha2-nistp384", ec.key, ec.signature},
      {"compressed point", ec.algorithm, replaceField(ec.key, 2, compressed), ec.signature},
      {"point off the curve", ec.algorithm, replaceField(ec.key, 2, offCurve), ec.signature},
      {"inner signature with a trailing mpint", ec.algorithm, ec.key,
       withInner(innerWith([](Bytes& b) { FieldWriter(b).mpint(Bytes{1}); }))},
      {"inner signature with a trailing byte", ec.algorithm, ec.key,
       withInner(innerWith([](Bytes& b) { b.push_back(0); }))},
      {"r of zero", ec.algorithm, ec.key, withInner(zeroR)},
      {"r longer than the curve", ec.algorithm, ec.key, withInner(longR)},
  };
  for (const auto& [name, algorithm, key, signature] : ecdsaCases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(verifySignature(algorithm, key, signature, data));
  }

  // RSA: below 1024 bits refused even with a valid signature; 1024 bits taken; a signature longer
  // than the modulus refused; rsa-sha2-256 and -512 not interchangeable.
  const auto small = foreignRsa(shell("openssl genrsa -traditional 768 2>/dev/null"), data);
  EXPECT_TRUE(verifySignature("rsa-sha2-512", small.blob, small.signature, data));
  const auto smallest = foreignRsa(named("rsa1024-pkcs1").pem, data);
  EXPECT_FALSE(verifySignature("rsa-sha2-512", smallest.blob, smallest.signature, data));
  FieldReader rsaFields(smallest.signature);
  (void)rsaFields.string();
  Bytes longer{0};
  const auto raw = rsaFields.string();
  longer.insert(longer.end(), raw.begin(), raw.end());
  EXPECT_TRUE(
      verifySignature("rsa-sha2-512", smallest.blob, replaceField(smallest.signature, 1, longer), data));
  const Base& rsa = bases[3];
  const auto sha256 = UserKey::fromPem(named("rsa-pkcs1").pem)->sign("rsa-sha2-256", data).value();
  EXPECT_TRUE(
      verifySignature("rsa-sha2-512", rsa.key, replaceField(sha256, 0, asBytes("rsa-sha2-512")), data));
}

TEST_F(UserKeyTest, SignatureAlgorithmFollowsServerSigAlgs) {
  const auto rsa = UserKey::fromPem(named("rsa-pkcs8").pem);
  const auto ed25519 = UserKey::fromPem(named("ed25519-pkcs8").pem);
  const auto ecdsa = UserKey::fromPem(named("ecdsa384-openssh").pem);
  const std::vector<std::tuple<const UserKey*, std::vector<std::string>, std::string>> cases = {
      {rsa.get(), {}, "rsa-sha2-512"},
      {rsa.get(), {"ssh-ed25519", "rsa-sha2-256"}, "rsa-sha2-256"},
      {rsa.get(), {"rsa-sha2-256", "rsa-sha2-512"}, "rsa-sha2-512"},
      {rsa.get(), {"ssh-rsa"}, "rsa-sha2-512"},
      {ed25519.get(), {"rsa-sha2-512"}, "ssh-ed25519"},
      {ecdsa.get(), {}, "ecdsa-sha2-nistp384"},
  };
  for (const auto& [key, list, expected] : cases) EXPECT_EQ(key->signatureAlgorithm(list), expected);

  // A key signs only with its own algorithms: never SHA-1 RSA.
  EXPECT_FALSE(rsa->sign("ssh-rsa", asBytes("x")));
  EXPECT_FALSE(ed25519->sign("rsa-sha2-512", asBytes("x")));
  EXPECT_FALSE(ecdsa->sign("ecdsa-sha2-nistp256", asBytes("x")));
}

TEST_F(UserKeyTest, EncryptedForeignOrBrokenTextsGiveNoKey) {
  const std::string d = dir_->path() + "/";
  const auto make = [&](const std::string& name, const std::string& command) {
    shell(command + " 2>/dev/null");
    return testsupport::readFile(d + name);
  };
  const std::string rsa = named("rsa-pkcs1").pem;
  const std::string openssh = named("ed25519-openssh-uncommented").pem;
  // A byte changed inside the OpenSSH key's private section, counted from its end: its padding (5
  // bytes here, after the empty comment) or the Ed25519 seed.
  const auto damagedOpenSsh = [&](std::size_t fromEnd) {
    const auto begin = openssh.find('\n') + 1;
    const auto end = openssh.find("-----END");
    auto binary = common::base64Decode(openssh.substr(begin, end - begin)).bytes;
    binary[binary.size() - fromEnd] ^= 0x01;
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + common::base64Encode(binary) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
  };
  // The RSA key of OpenSSH with one byte changed in one of its private numbers (n, e, d, iqmp, p,
  // q in that order): n and e must match the public key, and d, iqmp, p and q one another.
  const auto damagedRsa = [&](int part) {
    const std::string& pem = named("rsa-openssh").pem;
    const auto begin = pem.find('\n') + 1;
    auto binary = toBytes(common::base64Decode(pem.substr(begin, pem.find("-----END") - begin)).bytes);
    FieldReader r(binary);
    (void)r.raw(15);
    for (int i = 0; i < 3; ++i) (void)r.string();  // cipher, kdf, its options
    (void)r.uint32();                              // the number of keys
    (void)r.string();                              // the public key
    (void)r.raw(4 + 4 + 4);                        // the section's length, its two check words
    (void)r.string();                              // key type
    for (int i = 0; i < part; ++i) (void)r.string();
    const std::size_t start = binary.size() - r.remaining();
    const std::size_t at = start + 4 + r.uint32() / 2;
    EXPECT_TRUE(r.ok());
    if (at < binary.size()) binary[at] ^= 0x01;
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + common::base64Encode(asText(binary)) +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
  };
  // A PKCS#1, SEC1 or PKCS#8 file with one byte changed in its private number, `into` bytes after
  // `marker` (what precedes that number's DER), its public half unchanged: OpenSSL reads such a
  // file without comparing the two.
  const auto damagedDer = [&](const std::string& name, const std::string& marker, std::size_t into) {
    const std::string& pem = named(name).pem;
    const auto begin = pem.find('\n') + 1;
    const auto end = pem.find("-----END");
    auto binary = common::base64Decode(pem.substr(begin, end - begin)).bytes;
    const auto at = binary.find(marker);
    EXPECT_NE(at, std::string::npos) << name;
    if (at != std::string::npos) binary[at + marker.size() + into] ^= 0x01;
    return pem.substr(0, begin) + common::base64Encode(binary) + "\n" + pem.substr(end);
  };
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sec1 ec with damaged private key", damagedDer("ec384-sec1", "\x02\x01\x01\x04\x30"s, 10)},
      {"pkcs8 ec with damaged private key", damagedDer("ec521-pkcs8", "\x02\x01\x01\x04\x42"s, 10)},
      {"pkcs1 rsa with damaged d", damagedDer("rsa1024-pkcs1", "\x02\x03\x01\x00\x01"s, 20)},
      {"openssh rsa with damaged n", damagedRsa(0)},
      {"openssh rsa with damaged d", damagedRsa(2)},
      {"openssh rsa with damaged iqmp", damagedRsa(3)},
      {"openssh rsa with damaged p", damagedRsa(4)},
      {"pkcs8 encrypted",
       make("e8", "openssl genpkey -algorithm ED25519 -aes256 -pass pass:secret -out " + d + "e8")},
      {"pkcs1 encrypted",
       make("e1", "openssl genrsa -traditional -aes128 -passout pass:secret -out " + d + "e1 1024")},
      {"openssh encrypted", make("eo", "ssh-keygen -q -t ed25519 -N secret -f " + d + "eo")},
      {"dsa", make("dsa", "cd " + d +
                              " && openssl dsaparam -out p 1024 && openssl gendsa -out k p && "
                              "openssl pkey -in k -traditional -out dsa")},
      {"rsa of 768 bits", make("r768", "openssl genrsa -traditional -out " + d + "r768 768")},
      {"x25519", make("x25519", "openssl genpkey -algorithm X25519 -out " + d + "x25519")},
      {"secp256k1", make("k1", "openssl ecparam -name secp256k1 -genkey -noout -out " + d + "k1")},
      {"certificate",
       make("crt", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                       "crt.key -subj /CN=x -out " + d + "crt")},
      {"openssh with a damaged seed", damagedOpenSsh(60)},
      {"openssh with damaged padding", damagedOpenSsh(1)},
      {"not pem", "just some text"},
      {"empty", ""},
      {"no end line", rsa.substr(0, rsa.size() / 2)},
      {"damaged body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"},
      {"damaged openssh body",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(UserKey::fromPem(text));
  }
  // The reference for the damaged ones: the same text re-encoded unchanged is taken.
  const auto begin = openssh.find('\n') + 1;
  const auto end = openssh.find("-----END");
  EXPECT_TRUE(
      UserKey::fromPem("-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                       common::base64Encode(common::base64Decode(openssh.substr(begin, end - begin)).bytes) +
                       "\n-----END OPENSSH PRIVATE KEY-----\n"));
}

TEST_F(UserKeyTest, OnlyTheFirstPemBlockCounts) {
  const TestKey& first = (*keys_)[0];
  const TestKey& second = (*keys_)[1];
  const auto key = UserKey::fromPem("leading text\n" + first.pem + second.pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->publicKeyBlob(), blobOfLine(first.authorizedLine));
  // A certificate in front hides the key behind it.
  EXPECT_FALSE(
      UserKey::fromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + second.pem));
}

}  // namespace
}  // namespace ssh::testing
