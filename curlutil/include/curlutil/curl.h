#pragma once
// Shared libcurl plumbing: one global initialisation, RAII handles, and the system trust roots.
#include <curl/curl.h>

#include <memory>

namespace curlutil {

// curl_global_init once per process; call before any thread uses libcurl.
void globalInit();

struct EasyCleanup {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct ShareCleanup {
  void operator()(CURLSH* p) const { curl_share_cleanup(p); }
};
struct UrlCleanup {
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using SharePtr = std::unique_ptr<CURLSH, ShareCleanup>;
using UrlPtr = std::unique_ptr<CURLU, UrlCleanup>;

// A fresh easy handle with the settings every request of the program shares: no signals, and the
// system roots for both the server and an https proxy (see applySystemRoots).
EasyPtr newEasy();

// "The system's roots": the distribution's store, unless the OpenSSL conventions SSL_CERT_FILE or
// SSL_CERT_DIR name others (how users with a corporate CA, and the tests, point the program at
// their trust store). libcurl does not read these variables itself. The user's extra CAs
// (trustroots) are added on top.
void applySystemRoots(CURL* easy);

}  // namespace curlutil
