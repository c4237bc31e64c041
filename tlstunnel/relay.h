#pragma once
// Carrying bytes between the near end of a channel's connection and its node connection. Both directions of
// one pair run as coroutines on the pair's strand, so the TLS stream is never touched from two threads.
#include <cstddef>
#include <memory>

#include "tlstunnel/dial.h"

namespace tlstunnel {

inline constexpr std::size_t kCopyBufferSize = 32 * 1024;

// The near end: one end of an in-process socket pair.
using LocalStream = boost::asio::local::stream_protocol::socket;

// Copies until `src` ends or a read or write fails, then closes `src` and `dst` (no half-close).
boost::asio::awaitable<void> copyData(std::shared_ptr<TlsStream> dst, std::shared_ptr<LocalStream> src);
boost::asio::awaitable<void> copyData(std::shared_ptr<LocalStream> dst, std::shared_ptr<TlsStream> src);

// Node-to-near runs alongside; returns when near-to-node ends. Await it on the pair's strand.
boost::asio::awaitable<void> fuse(std::shared_ptr<LocalStream> client, std::shared_ptr<TlsStream> backend);

}  // namespace tlstunnel
