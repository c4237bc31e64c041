// Servers that misbehave at the transport layer: silence, a DISCONNECT, an extra message during a
// strict initial key exchange, a key exchange before every packet.
#include <gtest/gtest.h>

#include "transport_session.h"

namespace ssh {
namespace {

using namespace std::chrono_literals;
using testing::TransportDriver;
using testing::TransportFaultServer;

// Handles the server's bytes until `done` holds (or 10 s pass, a loaded machine's margin).
template <typename Done>
common::Error pumpUntil(TransportDriver& driver, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return common::makeError("gave up waiting");
    if (auto error = driver.pump(20)) return error;
  }
  return {};
}

// The transport has no clock of its own: a silent node leaves it waiting, not failed; the
// session's deadline ends the attempt.
TEST(TransportFaults, SilenceAfterTheVersionLeavesItWaiting) {
  TransportFaultServer server("silence");
  TransportDriver driver(server.port(), {});
  ASSERT_FALSE(pumpUntil(driver, [&] { return !driver.transport().serverVersion().empty(); }));
  EXPECT_EQ(driver.transport().serverVersion(), "SSH-2.0-TransportFault");
  auto payload = driver.next(500ms);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().message(), "timed out waiting for the server");
  EXPECT_FALSE(driver.transport().ready());
}

TEST(TransportFaults, StrictKeyExchangeRefusesAnExtraMessage) {
  TransportFaultServer server("strict-extra");
  TransportDriver driver(server.port(), {});
  auto payload = driver.next(5s);
  ASSERT_FALSE(payload.ok());
  EXPECT_NE(payload.error().message().find("strict key exchange"), std::string::npos)
      << payload.error().message();
  // The refusal is final.
  auto again = driver.transport().nextPayload();
  EXPECT_EQ(again.error().message(), payload.error().message());
}

// The same bytes without the strict marker: the IGNORE is allowed, the client waits for the reply.
TEST(TransportFaults, WithoutStrictKeyExchangeAnExtraIgnoreIsAllowed) {
  TransportFaultServer server("lax-extra");
  TransportDriver driver(server.port(), {});
  ASSERT_FALSE(pumpUntil(driver, [&] { return !driver.transport().algorithms().kex.empty(); }));
  EXPECT_EQ(driver.transport().algorithms().kex, "curve25519-sha256");
  EXPECT_FALSE(driver.transport().algorithms().strictKex);
  // The IGNORE came right after the KEXINIT: by now it has been taken, or is about to be.
  auto payload = driver.next(500ms);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().message(), "timed out waiting for the server");
}

TEST(TransportFaults, TheNodesDisconnectBecomesTheErrorWithItsReasonEscaped) {
  TransportFaultServer server("disconnect");
  TransportDriver driver(server.port(), {});
  const auto error = testing::reachUserauth(driver);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "the node disconnected: \"going away\\x1b[2J\\x0anow\" (reason 11)");
}

// asyncssh with a rekey limit of one byte: a key exchange of its own before its packets, its
// answers sent right after its KEXINIT.
TEST(TransportFaults, RekeyStormFromTheNode) {
  TransportFaultServer server("rekey-storm");
  TransportDriver driver(server.port(), {});
  ASSERT_FALSE(testing::reachUserauth(driver));
  // Its answers sometimes go out while an exchange of its own still runs, so there is not one
  // exchange per request: requests go on until 20 exchanges are done.
  constexpr uint64_t kExchanges = 20;
  for (int i = 0; i < 400 && driver.transport().keyExchanges() < kExchanges; ++i) {
    Bytes request;
    FieldWriter w(request);
    w.byte(80);  // GLOBAL_REQUEST
    w.string(std::string_view("unknown@darorod"));
    w.boolean(true);
    driver.transport().send({request});
    auto answer = driver.next();
    ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << server.log();
    EXPECT_EQ((*answer)[0], 82);  // REQUEST_FAILURE
  }
  EXPECT_GE(driver.transport().keyExchanges(), kExchanges);
}

}  // namespace
}  // namespace ssh
