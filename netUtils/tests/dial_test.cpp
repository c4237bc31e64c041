#include "netUtils/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace {

// A listener on 127.0.0.1 only, as all of the program's own listeners are.
struct Ipv4Listener {
  Ipv4Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
  }
  netUtils::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string port;
};

}  // namespace

TEST(DialTcp, TriesEveryAddressOfANameInTurn) {
  Ipv4Listener listener;
  // On a stock machine "localhost" is ::1 first, where nothing listens: the dial must go on.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto fd = netUtils::dialTcp(host, listener.port, std::chrono::seconds(5));
    ASSERT_TRUE(fd.ok()) << host << ": " << fd.error().message();
    EXPECT_GE(fd->get(), 0);
  }
}

TEST(DialTcp, ReportsTheAddressAndTheLastFailure) {
  std::string closed;
  {
    Ipv4Listener gone;
    closed = gone.port;
  }
  auto fd = netUtils::dialTcp("localhost", closed, std::chrono::seconds(5));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "dial tcp localhost:" + closed + ": connect: Connection refused");
}
