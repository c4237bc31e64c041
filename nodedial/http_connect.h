#pragma once
// The HTTP CONNECT dialer: a byte stream to the node through the outgoing proxy, which is always
// spoken to in plain HTTP with Basic proxy authentication.
#include <memory>
#include <optional>
#include <string>

#include "nodedial/dial.h"

namespace nodedial {

// The request sent to the proxy; `address` is the node's host:port.
std::string connectRequest(const std::string& address, const std::string& username,
                           const std::string& password);

class HttpConnectDialer final : public Dialer {
 public:
  HttpConnectDialer(ProxyUrl proxy, std::string username, std::string password, std::shared_ptr<Dialer> base)
      : proxy_(std::move(proxy)),
        username_(std::move(username)),
        password_(std::move(password)),
        base_(std::move(base)) {}

  boost::asio::awaitable<Error> Dial(boost::asio::ip::tcp::socket& socket,
                                     boost::asio::ip::tcp::resolver& resolver, const std::string& network,
                                     const std::string& address) override;

 private:
  ProxyUrl proxy_;
  std::string username_;
  std::string password_;
  std::shared_ptr<Dialer> base_;
};

}  // namespace nodedial
