#pragma once
// Carrying bytes between a local connection and its node connection. Both directions of one pair
// run as coroutines on the pair's strand, so the TLS stream is never touched from two threads.
#include <cstddef>
#include <memory>

#include "tlstunnel/dial.h"

namespace tlstunnel {

inline constexpr std::size_t kCopyBufferSize = 32 * 1024;

using boost::asio::ip::tcp;

// Copies until `src` ends or a read or write fails, then closes `src` and `dst` (no half-close).
boost::asio::awaitable<void> copyData(std::shared_ptr<TlsStream> dst, std::shared_ptr<tcp::socket> src);
boost::asio::awaitable<void> copyData(std::shared_ptr<tcp::socket> dst, std::shared_ptr<TlsStream> src);

// Node-to-local runs alongside; returns when local-to-node ends. Await it on the pair's strand.
boost::asio::awaitable<void> fuse(std::shared_ptr<tcp::socket> client, std::shared_ptr<TlsStream> backend);

}  // namespace tlstunnel
