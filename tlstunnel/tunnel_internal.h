#pragma once
// The steps of RunTunnel, reachable one by one for tests.
#include <functional>
#include <memory>
#include <string>

#include "tlstunnel/dial.h"
#include "tlstunnel/tls.h"
#include "tlstunnel/tunnel.h"

namespace tlstunnel {

// Dials the node once; awaited on the strand of the local connection it will serve.
using DialFunc = std::function<boost::asio::awaitable<common::Result<std::shared_ptr<TlsStream>>>()>;

common::Result<DialFunc> clientBackendDialer(const GTunnel& params, std::shared_ptr<certificate> cert,
                                             const std::string& network, const std::string& address,
                                             const std::string& host);

}  // namespace tlstunnel
