// The transport driven with byte strings, no server: the identification exchange, the clear
// packets before the first keys, and the node's messages that end it or that it must answer.
#include <gtest/gtest.h>

#include <string>

#include "kex_init.h"
#include "packet_codec.h"
#include "ssh/transport.h"
#include "transport_test_util.h"

namespace ssh {
namespace {

// Follows the order a socket read would: ask for space, fill it, commit the count written. The
// tests then call nextPayload to have the bytes processed.
void feed(Transport& transport, std::string_view bytes) {
  auto space = transport.inputSpace(bytes.size());
  std::copy(bytes.begin(), bytes.end(), space.begin());
  transport.commitInput(bytes.size());
}

// Clear packets as a node sends them before the first NEWKEYS.
std::string clearPackets(const std::vector<Bytes>& payloads) {
  // One writer appends the packets to the same buffer, so they stand back to back as in a stream.
  // It is given no keys, which keeps them clear.
  PacketWriter writer;
  Bytes out;
  for (const auto& payload : payloads) {
    const ByteView parts[] = {payload};
    writer.write(parts, out);
  }
  return std::string(asText(out));
}

// Offers one algorithm of each kind, so a case can spoil the negotiation by changing a single
// list. The strict marker travels in the kex list although it names no method.
KexInit serverInit(bool strict) {
  KexInit init;
  init.kex = {"curve25519-sha256"};
  if (strict) init.kex.emplace_back(kStrictKexServer);
  init.hostKeys = {"ssh-ed25519"};
  init.ciphersOut = init.ciphersIn = {"aes128-gcm@openssh.com"};
  init.macsOut = init.macsIn = {"hmac-sha2-256"};
  return init;
}

// An empty text leaves the string field out altogether instead of writing a zero length:
// message(21) is a single byte, while message(2, "pad") is 1 + 4 + 3 = 8.
Bytes message(uint8_t type, std::string_view text = "") {
  Bytes out;
  FieldWriter w(out);
  w.byte(type);
  if (!text.empty()) w.string(text);
  return out;
}

// The last field is the language tag, left empty but still written, since the message format has
// it.
Bytes disconnectMessage(uint32_t reason, std::string_view text) {
  Bytes out;
  FieldWriter w(out);
  w.byte(1);
  w.uint32(reason);
  w.string(text);
  w.string(std::string_view());
  return out;
}

// Our clear packets after our version line.
std::vector<Bytes> ourPackets(Transport& transport) {
  // The version line must still be in the output, so this has to be the first takeOutput on a
  // transport; the packets begin right after the line's LF.
  const Bytes out = transport.takeOutput();
  const auto lineEnd = std::find(out.begin(), out.end(), uint8_t{'\n'});
  PacketReader reader;
  const std::size_t rest = static_cast<std::size_t>(out.end() - lineEnd - 1);
  auto space = reader.space(rest);
  std::copy(lineEnd + 1, out.end(), space.begin());
  reader.commit(rest);
  std::vector<Bytes> packets;
  while (true) {
    auto next = reader.next();
    // An error and an incomplete packet both end the loop, so a broken stream shows as too few
    // packets.
    if (!next.ok() || !next->has_value()) break;
    // The view does not own its bytes and the reader ends with this function, so the packet is
    // copied.
    packets.emplace_back((*next)->begin(), (*next)->end());
  }
  return packets;
}

// Nothing is fed here: the version line and the KEXINIT must come out without waiting for the
// node.
TEST(TransportSansIo, SendsItsVersionAndFirstKexInitAtOnce) {
  Transport transport({});
  const Bytes out = transport.takeOutput();
  const std::string text(asText(out));
  ASSERT_EQ(text.rfind("SSH-2.0-darorod\r\n", 0), 0u);
  // takeOutput has emptied the first transport, so a fresh one supplies the packets.
  Transport again({});
  const auto packets = ourPackets(again);
  ASSERT_EQ(packets.size(), 1u);
  auto init = parseKexInit(packets[0]);
  ASSERT_TRUE(init.ok());
  // The order of the list is the order of preference, so the first entry is also our guess of the
  // method.
  EXPECT_EQ(init->kex.front(), "curve25519-sha256");
  EXPECT_NE(std::find(init->kex.begin(), init->kex.end(), "ext-info-c"), init->kex.end());
  EXPECT_NE(std::find(init->kex.begin(), init->kex.end(), "kex-strict-c-v00@openssh.com"), init->kex.end());
  EXPECT_EQ(init->ciphersOut, defaultCiphers());
  EXPECT_FALSE(init->firstKexPacketFollows);
}

// Inputs are fed whole and then byte by byte, since the outcome must not depend on where reads
// split. With no error expected, an empty version means that the line has not come yet.
TEST(TransportSansIo, IdentificationLines) {
  struct Case {
    std::string name, input, error, version;
  };
  std::string manyLines;
  // One line more than the 32 allowed, so the valid version line after them comes too late.
  for (int i = 0; i < 33; ++i) manyLines += "line " + std::to_string(i) + "\r\n";
  const std::vector<Case> cases = {
      {"version", "SSH-2.0-OpenSSH_9.2p1 Debian\r\n", "", "SSH-2.0-OpenSSH_9.2p1 Debian"},
      {"bare LF", "SSH-2.0-x\n", "", "SSH-2.0-x"},
      {"1.99", "SSH-1.99-old\r\n", "", "SSH-1.99-old"},
      {"lines before", "Welcome\r\nto the node\r\nSSH-2.0-y\r\n", "", "SSH-2.0-y"},
      {"version 1", "SSH-1.5-ancient\r\n", "does not speak SSH 2.0: \"SSH-1.5-ancient\"", ""},
      {"too long", std::string(300, 'a'), "longer than 255 bytes", ""},
      {"long version", "SSH-2.0-" + std::string(260, 'v') + "\r\n", "longer than 255 bytes", ""},
      {"too many lines", manyLines + "SSH-2.0-z\r\n", "more than 32 lines", ""},
      {"control bytes", std::string("SSH-2.0-a\x01\x1b b\r\n"),
       "control characters: \"SSH-2.0-a\\x01\\x1b b\"", ""},
      {"not yet", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n", "", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.input.size(), std::size_t{1}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(step));
      Transport transport({});
      common::Result<std::optional<ByteView>> result = std::optional<ByteView>();
      // Stops at the first error: byte by byte, the 300 letters are refused before the last of
      // them is fed.
      for (std::size_t at = 0; at < c.input.size() && result.ok(); at += step) {
        feed(transport, std::string_view(c.input).substr(at, step));
        result = transport.nextPayload();
      }
      if (!c.error.empty()) {
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
      } else {
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(transport.serverVersion(), c.version);
      }
    }
  }
}

// The packets arrive in one piece and nextPayload is called once, so that single call must work
// through them until an error or the end of the input.
TEST(TransportSansIo, TheNodesMessagesBeforeTheKeys) {
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
    std::string error;  // empty: no error, and no payload
  };
  // The node announces a guessed packet, but its first method is not our first, so the guess is
  // wrong and message 31 after it must be skipped.
  KexInit guessed = serverInit(false);
  guessed.firstKexPacketFollows = true;
  guessed.kex = {"ecdh-sha2-nistp256", "curve25519-sha256"};
  // Here the first methods agree, so message 31 counts as the real reply. It holds one string
  // where a reply has three, hence the malformed error.
  KexInit rightGuess = serverInit(false);
  rightGuess.firstKexPacketFollows = true;
  KexInit noCipher = serverInit(false);
  // Only one direction is spoiled, so the error has to name that direction.
  noCipher.ciphersIn = {"3des-cbc"};
  const std::vector<Case> cases = {
      {"disconnect", {disconnectMessage(2, "bye\a")}, "the node disconnected: \"bye\\x07\" (reason 2)"},
      {"long disconnect", {disconnectMessage(14, std::string(5000, 'x'))}, "xxx..."},
      {"ignore and debug", {message(2, "pad"), message(4, "hello")}, ""},
      {"service message", {message(50, "root")}, "message 50 before the key exchange"},
      {"no common cipher", {buildKexInit(noCipher)}, "no cipher (server to client) in common"},
      {"strict, KEXINIT not first",
       {message(2, "x"), buildKexInit(serverInit(true))},
       "was not its first packet"},
      {"strict, extra message",
       {buildKexInit(serverInit(true)), message(2, "x")},
       "strict key exchange forbids"},
      {"second KEXINIT",
       {buildKexInit(serverInit(false)), buildKexInit(serverInit(false))},
       "second KEXINIT"},
      {"NEWKEYS out of turn", {buildKexInit(serverInit(false)), message(21)}, "NEWKEYS before"},
      {"wrong guess ignored", {buildKexInit(guessed), message(31, "guess")}, ""},
      {"right guess is the reply", {buildKexInit(rightGuess), message(31, "guess")}, "reply is malformed"},
      {"malformed KEXINIT", {Bytes{20, 1, 2, 3}}, "KEXINIT is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport transport({});
    feed(transport, "SSH-2.0-test\r\n" + clearPackets(c.packets));
    auto result = transport.nextPayload();
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      // These messages are dealt with inside the transport and never reach the caller as payloads.
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    // The node chooses the text, 5000 letters in one case, so the error has to cut it short.
    EXPECT_LT(result.error().message().size(), 400u);
    // An error is final: the next call fails too, with no new input.
    EXPECT_FALSE(transport.nextPayload().ok());
  }
}

// The node's DISCONNECT is told by its reason code, not by the words of an error: a name the node
// offers may say anything.
TEST(TransportSansIo, TheNodesDisconnectIsKnownByItsReasonCode) {
  KexInit oddCipher = serverInit(false);
  oddCipher.ciphersIn = {"disconnected"};
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
    std::optional<uint32_t> reason;
  };
  // In the last case the failed negotiation comes first, so the DISCONNECT behind it in the same
  // input is not acted on and no reason is set.
  const std::vector<Case> cases = {
      {"disconnect", {disconnectMessage(11, "going away")}, 11},
      {"a cipher named disconnected", {buildKexInit(oddCipher)}, std::nullopt},
      {"a disconnect after an error", {buildKexInit(oddCipher), disconnectMessage(2, "")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport transport({});
    feed(transport, "SSH-2.0-test\r\n" + clearPackets(c.packets));
    // All three cases fail, so the reason code alone tells them apart.
    ASSERT_FALSE(transport.nextPayload().ok());
    EXPECT_EQ(transport.peerDisconnectReason(), c.reason);
  }
}

TEST(TransportSansIo, UnknownTransportMessagesGetUnimplemented) {
  Transport transport({});
  (void)transport.takeOutput();
  // 9 is unassigned, 40 a number of a key exchange method we do not run.
  feed(transport, "SSH-2.0-test\r\n" + clearPackets({message(2, "a"), message(9), message(40)}));
  ASSERT_TRUE(transport.nextPayload().ok());
  // The version line and our KEXINIT were taken earlier, so only the answers are left. The node's
  // packets count from 0: the IGNORE is 0 and gets no answer, 9 is packet 1 and 40 is packet 2.
  const Bytes out = transport.takeOutput();
  PacketReader reader;
  auto space = reader.space(out.size());
  std::copy(out.begin(), out.end(), space.begin());
  reader.commit(out.size());
  std::vector<std::string> answers;
  for (auto packet = reader.next(); packet.ok() && packet->has_value(); packet = reader.next())
    answers.push_back(testing::hex(**packet));
  // UNIMPLEMENTED with the sequence numbers of the node's packets 1 and 2.
  EXPECT_EQ(answers, (std::vector<std::string>{"0300000001", "0300000002"}));
  // A reply out of turn is no unknown message.
  Transport second({});
  // Message 31 belongs to the method we do run, so before any KEXINIT it is an error, where 40
  // above was merely answered.
  feed(second, "SSH-2.0-test\r\n" + clearPackets({message(31, "reply")}));
  EXPECT_FALSE(second.nextPayload().ok());
}

TEST(TransportSansIo, OversizedClearPacketIsRefusedFromItsLength) {
  Transport transport({});
  // The length field reads 0x10000000, or 268435456 bytes, and only the padding length follows.
  // The refusal must not wait for the rest. The explicit 5 keeps the zero bytes, at which a plain
  // literal would end.
  feed(transport, std::string("SSH-2.0-test\r\n") + std::string("\x10\x00\x00\x00\x05", 5));
  auto result = transport.nextPayload();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("over the limit"), std::string::npos);
}

TEST(TransportSansIo, PayloadsWaitForTheKeys) {
  Transport transport({});
  (void)transport.takeOutput();
  EXPECT_TRUE(transport.holdingPayloads());
  // The message is accepted but held, so no output appears yet.
  transport.send({message(5, "ssh-userauth")});
  EXPECT_FALSE(transport.hasOutput());
  transport.disconnect(11, "bye");
  ASSERT_TRUE(transport.hasOutput());
  const Bytes out = transport.takeOutput();
  // Index 5 is the first payload byte, after four bytes of packet length and one of padding
  // length.
  EXPECT_EQ(out[5], 1);  // DISCONNECT goes out even during the key exchange
  transport.send({message(2, "late")});
  // Once the DISCONNECT is taken, neither the held message nor the late one may appear as output.
  EXPECT_FALSE(transport.hasOutput());
}

}  // namespace
}  // namespace ssh
