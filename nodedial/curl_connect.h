#pragma once
// The node dial through the outgoing proxy for the schemes that take more than one round trip
// (Negotiate, NTLM, or whichever the proxy offers): libcurl runs the CONNECT exchange with its own
// implementations of those schemes and hands the open tunnel over; TLS then runs on it as on any
// other dialed socket. Basic stays with HttpConnectDialer.
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "netUtils/unique_fd.h"
#include "nodedial/dial.h"
#include "proxydetect/proxy_auth.h"

namespace nodedial {

struct CurlConnectRequest {
  ProxyUrl proxy;
  proxydetect::ProxyAuth auth = proxydetect::ProxyAuth::Any;
  std::string username;  // may be empty (Negotiate from the Kerberos credentials)
  std::string password;
};

// Blocking: opens the tunnel to `address` (host:port) and returns its socket, a descriptor of our
// own. Gives up at `deadline`.
common::Result<netUtils::UniqueFd> openCurlTunnel(const CurlConnectRequest& request,
                                                  const std::string& address,
                                                  std::chrono::steady_clock::time_point deadline);

class CurlConnectDialer final : public Dialer {
 public:
  // `limit` is the dial's time limit: the exchange never outlives the dial that asked for it.
  CurlConnectDialer(CurlConnectRequest request, std::chrono::milliseconds limit)
      : request_(std::move(request)), limit_(limit) {}

  boost::asio::awaitable<Error> Dial(boost::asio::ip::tcp::socket& socket,
                                     boost::asio::ip::tcp::resolver& resolver, const std::string& network,
                                     const std::string& address) override;

 private:
  CurlConnectRequest request_;
  std::chrono::milliseconds limit_;
};

}  // namespace nodedial
