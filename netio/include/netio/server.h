#pragma once
// Every local server of the program: a listener recorded as one of the process's own
// (netio/own_listeners.h), an accept loop, and a coroutine per connection on a strand of its own.
// A connection handed over in process (a forwarded SSH channel, ssh/forwarded_stream.h) is served
// the same way, without a socket. What a connection is for is the
// handler's business.
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "netio/asio.h"

namespace ssh {
class ForwardedStream;
}

namespace netio {

// Serves one accepted connection on the socket's executor (the connection's strand). The server
// stays alive until the returned coroutine ends.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
// Serves one forwarded SSH channel, on the stream's executor. Only those who know the stream's type
// (and link its library) set or call it: netio does not depend on the SSH layer.
using ForwardedHandler = std::function<boost::asio::awaitable<void>(ssh::ForwardedStream)>;

struct ServerOptions {
  bool noDelay = true;  // TCP_NODELAY on every accepted connection
  // Connections served at once; one more is closed as soon as it is accepted. 0: no limit. A
  // connection counts until its handler's coroutine ends.
  int maxConnections = 0;
  // Sees each failed accept (other than the listener's closing); the loop then pauses for
  // `acceptRetryDelay` instead of spinning on the error (descriptors exhausted and the like).
  std::function<void(const boost::system::error_code&)> onAcceptError;
  std::chrono::milliseconds acceptRetryDelay{50};
};

// A handle: copies refer to the same server.
class Server {
 public:
  explicit Server(ConnectionHandler handler, ServerOptions options = {});
  Server(const Server&);
  Server& operator=(const Server&);
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // Does not stop accepting: a listening server serves until close() or process end.
  ~Server();

  // Binds (port 0: any free port) and starts accepting. Errors read as those of openListener and
  // listenOn (netio/listener.h).
  common::Error listen(const std::string& host, int port);
  common::Error listen(const boost::asio::ip::tcp::endpoint& endpoint, const std::string& addressText);

  // The bound endpoint; unspecified with port 0 when not listening.
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  int port() const;
  // Stops accepting and leaves the registry; open connections run to their end.
  void close();
  // Where serve() hands forwarded SSH channels; set before the first is served.
  void serveForwardedWith(ForwardedHandler handler);
  // Serves a forwarded SSH channel as if it had been accepted; without a handler it is closed, as a
  // refused dial would be.
  template <typename Forwarded>
  requires std::same_as<Forwarded, ssh::ForwardedStream>
  void serve(Forwarded client) {
    const ForwardedHandler& handler = forwardedHandler();
    if (!handler) return client.close();
    auto executor = client.get_executor();
    boost::asio::co_spawn(executor, handler(std::move(client)), boost::asio::detached);
  }

  struct Impl;

 private:
  const ForwardedHandler& forwardedHandler() const;

  std::shared_ptr<Impl> impl_;
};

}  // namespace netio
