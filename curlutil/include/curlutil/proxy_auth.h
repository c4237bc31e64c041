#pragma once
// The outgoing proxy's authentication scheme as libcurl options, for every request that leaves
// through that proxy.
#include <curl/curl.h>

#include <string>

#include "proxydetect/proxy_auth.h"

namespace curlutil {

// CURLOPT_PROXYAUTH's bits for a scheme; Any offers all three and libcurl takes the strongest the
// proxy announces.
long proxyAuthMask(proxydetect::ProxyAuth auth);

// Sets the scheme and the credentials. Without a user name Negotiate still needs libcurl to try
// GSS-API, which it only does when given (empty) credentials: the Kerberos identity comes from the
// user's ticket cache or KRB5_CLIENT_KTNAME.
void setProxyAuth(CURL* easy, proxydetect::ProxyAuth auth, const std::string& username,
                  const std::string& password);

// What to add when the proxy answered 407 to a scheme other than Basic: the scheme refused and, where
// Negotiate may have been tried, where its credentials come from. Never holds a credential.
std::string proxyRefusalHint(proxydetect::ProxyAuth auth);

// The scheme for proxies libcurl takes from the environment (http_proxy and the like), which carry
// PAC downloads; set once at start-up, before any such download. Basic changes nothing.
void setEnvironmentProxyAuth(proxydetect::ProxyAuth auth);
void applyEnvironmentProxyAuth(CURL* easy);

}  // namespace curlutil
