#pragma once
// A channel's connection to its node: the byte stream that the channel's SSH transport runs over.
// In the product it is the node's mutual-TLS stream; tests may give a plain TCP connection.
#include "netio/asio.h"

#include <functional>
#include <memory>

#include "common/error.h"
#include "netio/relay.h"
#include "netio/streams.h"
#include "ostrellogging/ostrellogging.h"
#include "ssh/wire.h"

namespace channel {

class NodeLink {
 public:
  virtual ~NodeLink() = default;
  // Carries bytes both ways between `wire` and the node until either side ends, then closes both.
  // Runs on the link's own strand, which owns both from then on.
  virtual boost::asio::awaitable<void> carry(ssh::Wire& wire) = 0;
  // Closes the node's side, which ends a running carry. Called on the link's strand.
  virtual void close() = 0;
};

// A link over any stream the relay knows (TCP, TLS over TCP).
template <typename Stream>
class StreamLink final : public NodeLink {
 public:
  explicit StreamLink(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<void> carry(ssh::Wire& wire) override {
    // The node connection carries no half-close: either side's end closes both.
    co_await netio::relay(
        wire, *stream_, netio::RelayEnd::CloseBoth, [](const boost::system::error_code& ec) {
          if (ec && !netio::endOfStream(ec) && ec != boost::asio::error::operation_aborted &&
              ec != boost::asio::error::bad_descriptor)
            ostrellogging::LogVerboseErrorf("{}", ec.message());
        });
  }
  void close() override { netio::close(*stream_); }

 private:
  std::shared_ptr<Stream> stream_;
};

// Opens one link to the channel's node, on the channel's strand. A failure is the attempt's error;
// the opener logs it.
using OpenNode = std::function<boost::asio::awaitable<common::Result<std::unique_ptr<NodeLink>>>()>;

}  // namespace channel
