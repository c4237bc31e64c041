/*
 * Translates the proxy's authentication scheme into libcurl options, by two routes. For a proxy
 * the caller configures, scheme and credentials are passed in with each handle; for one libcurl
 * finds in the environment, the scheme is kept in a process-wide atomic that is stored first and
 * applied to handles later. A handle prepared before the store keeps the earlier scheme.
 */
#include "curlutil/proxy_auth.h"

#include <atomic>

namespace curlutil {
namespace {

std::atomic<proxydetect::ProxyAuth> environmentProxyAuth{proxydetect::ProxyAuth::Basic};

}  // namespace

long proxyAuthMask(proxydetect::ProxyAuth auth) {
  switch (auth) {
    case proxydetect::ProxyAuth::Basic:
      return static_cast<long>(CURLAUTH_BASIC);
    case proxydetect::ProxyAuth::Negotiate:
      return static_cast<long>(CURLAUTH_NEGOTIATE);
    case proxydetect::ProxyAuth::Ntlm:
      return static_cast<long>(CURLAUTH_NTLM);
    case proxydetect::ProxyAuth::Any:
      return static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM | CURLAUTH_BASIC);
  }
  // Reached only by a value outside the enumerators; having no default case lets the compiler warn
  // when one is added.
  return static_cast<long>(CURLAUTH_BASIC);
}

void setProxyAuth(CURL* easy, proxydetect::ProxyAuth auth, const std::string& username,
                  const std::string& password) {
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, proxyAuthMask(auth));
  // Name and password go in as separate options, so a colon in the user name isn't taken as the
  // separator. libcurl copies both strings. NTLM without a user name sets no credentials.
  if (!username.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, username.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.c_str());
  } else if (auth == proxydetect::ProxyAuth::Negotiate || auth == proxydetect::ProxyAuth::Any) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
  }
}

std::string proxyRefusalHint(proxydetect::ProxyAuth auth) {
  std::string text = "the proxy refused " + std::string(proxyAuthName(auth)) + " authentication";
  if (auth == proxydetect::ProxyAuth::Negotiate || auth == proxydetect::ProxyAuth::Any) {
    text += "; Negotiate needs a Kerberos ticket (kinit, or a client keytab in KRB5_CLIENT_KTNAME)";
  }
  return text;
}

void setEnvironmentProxyAuth(proxydetect::ProxyAuth auth) {
  environmentProxyAuth = auth;
}

void applyEnvironmentProxyAuth(CURL* easy) {
  // Read once, so that the mask and the credentials below follow the same scheme even if another
  // thread stores a new one.
  const auto auth = environmentProxyAuth.load();
  if (auth == proxydetect::ProxyAuth::Basic) return;
  // Credentials, if any, come with the environment's proxy URL.
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, proxyAuthMask(auth));
  if (auth == proxydetect::ProxyAuth::Negotiate || auth == proxydetect::ProxyAuth::Any) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
  }
}

}  // namespace curlutil
