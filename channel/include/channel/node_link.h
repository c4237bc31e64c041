#pragma once
// A channel's connection to its node: the byte stream that the channel's SSH session runs over.
// In the product it is the node's mutual-TLS stream; tests may give a plain TCP connection.
#include "netio/asio.h"

#include <functional>
#include <memory>

#include "common/error.h"
#include "ssh/session.h"

namespace channel {

class NodeLink {
 public:
  virtual ~NodeLink() = default;
  // Starts the SSH session over the link's stream; the session owns the stream from then on and
  // runs on its executor (the channel's strand). Called once.
  virtual boost::asio::awaitable<common::Result<ssh::Session>> handshake(ssh::SessionSettings settings) = 0;
  // Closes the node's side, which ends a handshake under way. Called on the channel's strand.
  virtual void close() = 0;
};

// A link over any stream the session takes (TCP, TLS over TCP), shared with whoever dialled it.
template <typename Stream>
class StreamLink final : public NodeLink {
 public:
  explicit StreamLink(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<common::Result<ssh::Session>> handshake(ssh::SessionSettings settings) override {
    co_return co_await ssh::Session::handshake(stream_, std::move(settings));
  }
  void close() override {
    boost::system::error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

 private:
  std::shared_ptr<Stream> stream_;
};

// Opens one link to the channel's node, on the channel's strand. A failure is the attempt's error;
// the opener logs it.
using OpenNode = std::function<boost::asio::awaitable<common::Result<std::unique_ptr<NodeLink>>>()>;

}  // namespace channel
