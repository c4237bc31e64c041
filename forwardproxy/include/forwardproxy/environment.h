#pragma once
// Upstream proxies of the forward proxy, read once from the process environment when the proxy is
// created: the tunnel upstream (HTTPS_PROXY / https_proxy) and the HTTP client's choice for plain
// requests (HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy, NO_PROXY / no_proxy).
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "forwardproxy/rules.h"

namespace forwardproxy {

class Environment {
 public:
  // `lookup` gives a variable's value or "" when unset.
  using Lookup = std::function<std::string(const std::string& name)>;
  explicit Environment(const Lookup& lookup);
  static Environment fromProcess();

  const std::optional<ProxyUrl>& tunnelUpstream() const { return tunnelUpstream_; }
  // The upstream proxy for a plain request, nullopt for a direct connection, or an error for a
  // proxy value the client cannot use.
  common::Result<std::optional<ProxyUrl>> proxyFor(const AbsoluteUrl& url) const;

 private:
  std::optional<ProxyUrl> tunnelUpstream_;
  std::string httpProxy_;
  std::string httpsProxy_;
  NoProxy noProxy_;
};

}  // namespace forwardproxy
