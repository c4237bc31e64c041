#pragma once
// One SSH client session over a byte stream to the node (its TLS stream in the product, a TCP
// socket in tests), on that stream's executor (the channel's strand), with C++20 coroutines:
//
//   auto session = co_await ssh::Session::handshake(std::move(stream), settings);  // keys, user auth
//   auto port = co_await session->requestForward("127.0.0.1", 8080);
//   ... co_spawn a loop of co_await session->accept() ...
//   ssh::SessionEnded why = co_await session->run();
//
// The transport (ssh/transport.h) and the service layers (ssh/protocol.h) do the protocol without
// I/O; this only moves bytes. The node's stream is read in large reads straight into the
// transport's input, and the packets made while handling one read go out in one write, with those
// that channels queued meanwhile. The keep-alive's timer is the only timer.
//
// Call everything from coroutines on the stream's executor. Dropping the session ends it; its
// forwarded streams then fail.
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "monitor/counters.h"
#include "netio/asio.h"
#include "ssh/forwarded_stream.h"
#include "ssh/protocol.h"
#include "ssh/transport.h"

namespace ssh {

struct SessionSettings {
  TransportSettings transport;
  ProtocolSettings protocol;
  // Where forwarded streams count their bytes and themselves (may be null).
  std::shared_ptr<monitor::ChannelCounters> counters;
  // Room per read of the node's stream.
  std::size_t readSize = 256 * 1024;
  // Output queued and not yet written beyond which channel writes wait (the node's stream is the
  // slower side then).
  std::size_t maxQueuedOutput = 4 * 1024 * 1024;
  // One limit for the whole setup, from the start of handshake() to the forward's answer (or run());
  // zero: none. Past it the session ends with "ssh: setup timed out" (a time-out error).
  std::chrono::milliseconds setupTimeout{0};
};

enum class SessionEnd {
  Lost,                 // the node's stream ended or failed
  KeepAliveUnanswered,  // no reply to the keep-alive for three intervals
  DisconnectedByPeer,   // the node sent DISCONNECT
  ProtocolError,        // the node broke the protocol (the session sent DISCONNECT)
  Stopped,              // stop() or the session was dropped
};

struct SessionEnded {
  SessionEnd reason;
  common::Error error;
  // DisconnectedByPeer: the reason code of the node's DISCONNECT (RFC 4253 section 11.1).
  uint32_t peerReason = 0;
};

class SessionCore;

namespace detail {
// The node's stream behind one interface, so the session is compiled once.
class NodeStream {
 public:
  virtual ~NodeStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer buffer,
                                                       boost::system::error_code& ec) = 0;
  virtual boost::asio::awaitable<void> write(boost::asio::const_buffer buffer,
                                             boost::system::error_code& ec) = 0;
  // Ends pending and later operations.
  virtual void close() = 0;
};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Over an Asio stream, or a shared one (the node's TLS stream, as the dialler gives it). A stream
// with coroutine reads and writes of its own (netio::TlsSocket) is used through those.
template <typename Stream>
class NodeStreamOf final : public NodeStream {
 public:
  explicit NodeStreamOf(Stream stream) : stream_(std::move(stream)) {}
  boost::asio::any_io_executor executor() override { return s().get_executor(); }
  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer buffer,
                                               boost::system::error_code& ec) override {
    if constexpr (requires { s().readSome(buffer, ec); })
      co_return co_await s().readSome(buffer, ec);
    else
      co_return co_await s().async_read_some(buffer,
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  boost::asio::awaitable<void> write(boost::asio::const_buffer buffer,
                                     boost::system::error_code& ec) override {
    if constexpr (requires { s().write(buffer); })
      ec = co_await s().write(buffer);
    else
      co_await boost::asio::async_write(s(), buffer,
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  void close() override {
    boost::system::error_code ignored;
    if constexpr (requires { s().lowest_layer().close(ignored); })
      s().lowest_layer().close(ignored);
    else
      s().close(ignored);
  }

 private:
  auto& s() {
    if constexpr (IsSharedPtr<Stream>::value)
      return *stream_;
    else
      return stream_;
  }
  Stream stream_;
};
}  // namespace detail

class Session {
 public:
  // Exchanges versions and keys and authenticates; the session, or why it could not start.
  template <typename Stream>
  static boost::asio::awaitable<common::Result<Session>> handshake(Stream stream, SessionSettings settings) {
    co_return co_await handshakeOver(std::make_unique<detail::NodeStreamOf<Stream>>(std::move(stream)),
                                     std::move(settings));
  }

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Asks the node to listen on host:port; the port it listens on (its choice for port 0).
  boost::asio::awaitable<common::Result<uint32_t>> requestForward(std::string host, uint32_t port);
  // Asks the node to cancel the remote forward: it opens no new channels, the open ones go on.
  // No error once it has; else its refusal, or the session's end. Needs run() running.
  boost::asio::awaitable<common::Error> cancelForward();
  // The next channel the node forwarded; an error once the session has ended. Channels queue
  // (within maxChannels) until taken; run() must be running for new ones to arrive.
  boost::asio::awaitable<common::Result<ForwardedStream>> accept();
  // Carries the session until it ends, and says why.
  boost::asio::awaitable<SessionEnded> run();
  // Ends the session: run() returns Stopped.
  void stop();

  const Transport& transport() const;

  // --- Measuring the path (the doctor), before run() and not beside it: these read the node's
  // stream themselves, as requestForward() does.
  // Sends a keep-alive request and waits for its reply; the time from sending to the reply.
  boost::asio::awaitable<common::Result<std::chrono::steady_clock::duration>> ping();
  // Queues IGNORE messages of `bytes` in all, behind what is queued; a ping() after them is
  // answered once they have crossed. The caller bounds `bytes`: it is held until written.
  void sendIgnore(std::size_t bytes);

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  static boost::asio::awaitable<common::Result<Session>> handshakeOver(
      std::unique_ptr<detail::NodeStream> stream, SessionSettings settings);

  std::shared_ptr<SessionCore> core_;
};

}  // namespace ssh
