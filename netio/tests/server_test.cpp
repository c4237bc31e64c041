// What every local server shares: its connection limit, its close, its life without a handle, and
// connections handed over in process.
#include "netio/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netio/io_pool.h"
#include "own_listeners.h"
#include "testsupport/eventually.h"

namespace netio {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testsupport::eventually;

// Greets, then holds the connection until the client closes it.
asio::awaitable<void> greetAndHold(tcp::socket socket) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer("hi", 2), asio::redirect_error(asio::use_awaitable, ec));
  char byte;
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
}

// A blocking client on its own context.
struct Client {
  explicit Client(unsigned short port) { socket.connect({asio::ip::make_address("127.0.0.1"), port}, error); }
  // "hi" when served, "" when closed at once.
  std::string firstWords() {
    std::string got(2, '\0');
    boost::system::error_code ec;
    got.resize(asio::read(socket, asio::buffer(got), ec));
    return got;
  }
  asio::io_context context;
  tcp::socket socket{context};
  boost::system::error_code error;
};

TEST(Server, ServesUpToItsLimitAndClosesTheRestAtOnce) {
  ServerOptions options;
  options.maxConnections = 2;
  Server server(greetAndHold, options);
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  const auto port = static_cast<unsigned short>(server.port());
  auto first = std::make_unique<Client>(port);
  Client second(port);
  EXPECT_EQ(first->firstWords(), "hi");
  EXPECT_EQ(second.firstWords(), "hi");
  EXPECT_EQ(Client(port).firstWords(), "");
  first.reset();  // a served connection ends: there is room again
  EXPECT_TRUE(eventually([&] { return Client(port).firstWords() == "hi"; }));
  server.close();
}

TEST(Server, CloseStopsAcceptingAndLeavesTheRegistryWhileServedConnectionsGoOn) {
  Server server(greetAndHold);
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  const tcp::endpoint bound = server.localEndpoint();
  EXPECT_TRUE(isOwnListener(bound));
  Client served(bound.port());
  EXPECT_EQ(served.firstWords(), "hi");
  server.close();
  EXPECT_TRUE(eventually([&] { return !isOwnListener(bound); }));
  EXPECT_TRUE(Client(bound.port()).error) << "still accepting";
  EXPECT_EQ(server.port(), 0);
  // The connection accepted before the close is still served: the handler holds it open.
  boost::system::error_code ec;
  served.socket.non_blocking(true);
  char byte;
  served.socket.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

// The accept loop owns the server: a caller that drops its handle at once (here, never to close it
// again) leaves a server that serves, not one that is used after being freed.
TEST(Server, ServesAfterItsHandleIsGone) {
  unsigned short port = 0;
  {
    Server server(greetAndHold);
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    port = static_cast<unsigned short>(server.port());
  }
  EXPECT_EQ(Client(port).firstWords(), "hi");
}

}  // namespace
}  // namespace netio
