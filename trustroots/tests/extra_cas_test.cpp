// Extra CAs against a real TLS server on loopback: libcurl handles made by curlutil trust the added
// CA, and the store they verify with still holds the system roots.
#include "trustroots/extra_cas.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <memory>

#include "curlutil/curl.h"
#include "proxydetect/test_peers.h"

namespace {

using pactest::ScopedEnv;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when the file cannot be opened or its first read yields no certificate. An empty path,
// which builtInBundle can return, ends up here as null too.
X509Ptr firstCertificate(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

bool storeHolds(X509_STORE* store, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr);
  // By subject, as verification looks roots up (a hashed directory is searched on demand).
  X509_OBJECT* found =
      X509_STORE_CTX_get_obj_by_subject(ctx.get(), X509_LU_X509, X509_get_subject_name(cert));
  if (!found) return false;
  // A matching subject is not enough: another certificate with the same name must count as absent.
  bool same = X509_cmp(X509_OBJECT_get0_X509(found), cert) == 0;
  // The lookup hands over an object of its own, so it is freed after the comparison and not
  // before.
  X509_OBJECT_free(found);
  return same;
}

// What one GET saw: its result and, from inside the transfer, the roots its TLS session used.
struct Fetch {
  CURLcode rc = CURLE_OK;
  bool holdsExtra = false;
  bool holdsSystemRoot = false;
  // Certificates to look for, borrowed from the test. A null one skips its lookup and leaves its
  // flag false.
  X509* extra = nullptr;
  X509* systemRoot = nullptr;
  // Lets inspectStore ask for the TLS session; of use only while the transfer runs.
  CURL* handle = nullptr;
};

// A write callback used as a hook into the running transfer, because libcurl gives out the SSL
// object only while the connection is in use. It runs when body bytes arrive, so after a failed
// handshake both flags are still false.
size_t inspectStore(char*, size_t size, size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(f->handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info && info->internals) {
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(static_cast<SSL*>(info->internals)));
    f->holdsExtra = f->extra && storeHolds(store, f->extra);
    f->holdsSystemRoot = f->systemRoot && storeHolds(store, f->systemRoot);
  }
  // Any other count would make libcurl abort the transfer with a write error.
  return size * count;
}

Fetch fetch(const std::string& url, X509* extra, X509* systemRoot) {
  Fetch f;
  f.extra = extra;
  f.systemRoot = systemRoot;
  auto easy = curlutil::newEasy();
  f.handle = easy.get();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // An empty string turns proxies off, including those named in the environment, so the request
  // goes straight to the loopback server.
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, inspectStore);
  // The address of a local is fine here: curl_easy_perform blocks until the transfer is over.
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &f);
  f.rc = curl_easy_perform(easy.get());
  return f;
}

// libcurl's built-in CA bundle: the system roots when SSL_CERT_FILE is not set.
std::string builtInBundle() {
  auto easy = curlutil::newEasy();
  char* path = nullptr;
  // The path belongs to the handle, so it is copied into the returned string before the handle
  // goes away.
  curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path);
  return path ? path : "";
}

class ExtraCasTest : public ::testing::Test {
 protected:
  // The loaded CAs are shared by the whole process and would otherwise carry over into the next
  // test.
  void TearDown() override { trustroots::clearExtraCas(); }
  ScopedEnv noFile_{"SSL_CERT_FILE", nullptr};
  ScopedEnv noDir_{"SSL_CERT_DIR", nullptr};
  testsupport::TempDir dir_;
};

TEST_F(ExtraCasTest, PrivateCaIsTrustedOnTopOfTheSystemRoots) {
  const std::string bundle = builtInBundle();
  X509Ptr systemRoot = firstCertificate(bundle);
  if (!systemRoot) GTEST_SKIP() << "no system CA bundle at '" << bundle << "'";
  auto id = pactest::makeLocalhostIdentity(dir_, "private");
  X509Ptr privateCa = firstCertificate(id.cert);
  ASSERT_TRUE(privateCa);
  pactest::HttpsStatusServer server(200, id);

  Fetch before = fetch(server.url(), privateCa.get(), systemRoot.get());
  // The baseline: without this refusal, the success after the load would prove nothing about the
  // extra CA.
  EXPECT_EQ(before.rc, CURLE_PEER_FAILED_VERIFICATION);

  // An Error converts to true when it holds a failure, so false means the file was loaded.
  ASSERT_FALSE(trustroots::loadExtraCas(id.cert));
  Fetch after = fetch(server.url(), privateCa.get(), systemRoot.get());
  // Fatal on purpose, since the flags below say nothing unless the transfer got as far as a body.
  ASSERT_EQ(after.rc, CURLE_OK) << curl_easy_strerror(after.rc);
  EXPECT_TRUE(after.holdsExtra);
  EXPECT_TRUE(after.holdsSystemRoot) << "the extra CA replaced the system roots";

  // Another certificate file in SSL_CERT_FILE stays trusted too: the extra CAs only add.
  auto other = pactest::makeLocalhostIdentity(dir_, "other");
  pactest::HttpsStatusServer otherServer(200, other);
  // From here the two servers are trusted by different routes: otherServer through SSL_CERT_FILE,
  // server through the CA loaded above.
  ScopedEnv roots("SSL_CERT_FILE", other.cert.c_str());
  EXPECT_EQ(fetch(otherServer.url(), nullptr, nullptr).rc, CURLE_OK);
  EXPECT_EQ(fetch(server.url(), nullptr, nullptr).rc, CURLE_OK);
}

TEST_F(ExtraCasTest, UnusableFilesAreErrorsNamingThePath) {
  auto id = pactest::makeLocalhostIdentity(dir_, "ca");
  const std::string bundle = dir_.file("bundle.pem");
  // Two certificates with text and a private key between them: every certificate counts.
  auto second = pactest::makeLocalhostIdentity(dir_, "second");
  // PEM_read_X509 passes over blocks of other types, so the key does not end the loop in
  // loadExtraCas before the second certificate.
  pactest::writeFile(bundle, "# corporate roots\n" + testsupport::readFile(id.cert) +
                                 testsupport::readFile(id.key) + "\n" + testsupport::readFile(second.cert));
  EXPECT_FALSE(trustroots::loadExtraCas(bundle));
  // The last check of this test relies on this state: the bundle has to survive the four failed
  // loads that follow.
  EXPECT_TRUE(trustroots::haveExtraCas());

  struct Case {
    std::string name, content, message;
  };
  // The first two files run out without a certificate and leave the list empty. The third has
  // certificate markers around bytes that do not parse as one, which leaves a different OpenSSL
  // error reason and so gives the other message.
  const Case cases[] = {
      {"empty.pem", "", "holds no PEM certificate"},
      {"key-only.pem", testsupport::readFile(id.key), "holds no PEM certificate"},
      {"broken.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
       "holds a PEM block that is not a valid certificate"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.file(c.name);
    pactest::writeFile(path, c.content);
    common::Error err = trustroots::loadExtraCas(path);
    ASSERT_TRUE(err) << c.name;
    // Compares the whole message, so the path must appear and nothing from the file can slip in.
    EXPECT_EQ(err.message(), "the CA file " + path + " " + c.message);
    // Matters for key-only.pem, whose content must stay out of messages that may be logged.
    EXPECT_EQ(err.message().find("PRIVATE KEY"), std::string::npos);
  }
  // A file that cannot be opened takes the earlier exit, where the reason comes from errno.
  common::Error missing = trustroots::loadExtraCas(dir_.file("nope.pem"));
  EXPECT_EQ(missing.message(),
            "cannot read the CA file " + dir_.file("nope.pem") + ": No such file or directory");
  // A failed load keeps what was loaded before.
  EXPECT_TRUE(trustroots::haveExtraCas());
}

}  // namespace
