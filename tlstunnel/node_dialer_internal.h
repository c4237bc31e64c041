#pragma once
// The steps of nodeDialer, reachable one by one for tests.
#include <functional>
#include <memory>
#include <string>

#include "tlstunnel/dial.h"
#include "tlstunnel/node_dialer.h"
#include "tlstunnel/tls.h"

namespace tlstunnel {

common::Result<DialFunc> clientBackendDialer(const NodeDialParams& params, std::shared_ptr<certificate> cert,
                                             const std::string& network, const std::string& address,
                                             const std::string& host);

}  // namespace tlstunnel
