// Connections to nodes and outgoing proxies carry TCP keep-alive, so a peer that vanished without a
// word is found by the kernel.
#include "nodedial/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(TcpDialerTest, DialedConnectionsProbeAfterFifteenIdleSeconds) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  nodedial::Error result("not run");
  nodedial::TcpDialer dialer;
  const std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await dialer.Dial(socket, resolver, "tcp", address); },
      asio::detached);
  io.run();
  ASSERT_FALSE(result) << result.message();

  const int fd = socket.native_handle();
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
