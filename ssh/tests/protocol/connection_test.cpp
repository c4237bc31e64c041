// The connection protocol against scripted node payloads: the remote forward, channel opens within
// the limits, windows both ways, EOF and CLOSE in every order, requests that want a reply, and the
// keep-alive's cadence on a fake clock.
#include <gtest/gtest.h>

#include "channel_buffer.h"
#include "node_script.h"
#include "ostrellogging/ostrellogging.h"
#include "ssh/keepalive_request.h"

namespace ssh::testing {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kMiB = 1024 * 1024;

// A channel's owner with a read pending into a buffer of `room` bytes (0: none pending).
struct Owner final : ChannelObserver {
  std::size_t onData(ByteView data) override {
    const std::size_t n = std::min(room, data.size());
    got.insert(got.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    room -= n;
    return n;
  }
  void onChange() override { ++changes; }
  std::size_t room = 0;
  Bytes got;
  int changes = 0;
};

struct Sent {
  uint8_t number;
  FieldReader fields;
};
Sent parse(const Bytes& payload) {
  return {payload[0], FieldReader(ByteView(payload).subspan(1))};
}

TEST(Forward, AcceptedWithTheBoundPortAndRefusedWithTodaysText) {
  for (const uint32_t port : {0u, 2222u}) {
    ConnectedProtocol p({}, false);
    p.protocol->requestForward("127.0.0.1", port, p.now);
    auto sent = p.sink.take();
    ASSERT_EQ(sent.size(), 1u);
    auto [number, r] = parse(sent[0]);
    EXPECT_EQ(number, service::kGlobalRequest);
    EXPECT_EQ(r.text(), "tcpip-forward");
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.text(), "127.0.0.1");
    EXPECT_EQ(r.uint32(), port);
    EXPECT_FALSE(p.protocol->forwardResult());
    p.feed(node::requestSuccess(port == 0 ? std::optional<uint32_t>(40001) : std::nullopt));
    ASSERT_TRUE(p.protocol->forwardResult() && p.protocol->forwardResult()->ok());
    EXPECT_EQ(p.protocol->forwardResult()->value(), port == 0 ? 40001u : port);
  }
  ConnectedProtocol refused({}, false);
  refused.protocol->requestForward("127.0.0.1", 2222, refused.now);
  refused.feed(node::requestFailure());
  ASSERT_TRUE(refused.protocol->forwardResult());
  EXPECT_EQ(refused.protocol->forwardResult()->error().text(),
            "ssh: tcpip-forward request denied by peer for 127.0.0.1:2222");
}

// The drain's cancel names the port the node listens on (its choice for port 0); a refusal has
// its text, and without a forward in place there is nothing to send.
TEST(Forward, CancelNamesTheBoundPortAndReadsTheAnswer) {
  for (const bool granted : {true, false}) {
    ConnectedProtocol p({}, false);
    p.protocol->requestForward("127.0.0.1", 0, p.now);
    p.feed(node::requestSuccess(40001));
    p.sink.take();
    p.protocol->cancelForward(p.now);
    auto sent = p.sink.take();
    ASSERT_EQ(sent.size(), 1u);
    auto [number, r] = parse(sent[0]);
    EXPECT_EQ(number, service::kGlobalRequest);
    EXPECT_EQ(r.text(), "cancel-tcpip-forward");
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.text(), "127.0.0.1");
    EXPECT_EQ(r.uint32(), 40001u);
    EXPECT_FALSE(p.protocol->cancelResult());
    p.feed(granted ? node::requestSuccess(std::nullopt) : node::requestFailure());
    ASSERT_TRUE(p.protocol->cancelResult());
    EXPECT_EQ(p.protocol->cancelResult()->text(),
              granted ? "<nil>" : "ssh: cancel-tcpip-forward request denied by peer for 127.0.0.1:40001");
  }
  ConnectedProtocol none({}, false);
  none.protocol->cancelForward(none.now);
  EXPECT_TRUE(none.sink.take().empty());
  ASSERT_TRUE(none.protocol->cancelResult());
  EXPECT_EQ(none.protocol->cancelResult()->text(), "ssh: no remote forward to cancel");
}

TEST(ChannelOpen, ConfirmedWithTheInitialWindowOrRefused) {
  ConnectedProtocol p;
  const ChannelId id = p.open(77);
  auto sent = p.sink.take();
  ASSERT_EQ(sent.size(), 1u);
  auto [number, r] = parse(sent[0]);
  EXPECT_EQ(number, service::kChannelOpenConfirmation);
  EXPECT_EQ(r.uint32(), 77u);
  EXPECT_EQ(r.uint32(), id);
  EXPECT_EQ(r.uint32(), 2 * kMiB);
  EXPECT_EQ(r.uint32(), 32u * 1024);

  struct Refusal {
    Bytes open;
    uint32_t reason;
  };
  for (const auto& [open, reason] : {Refusal{node::openForwarded(5, kMiB, 32768, "session"), 3},
                                     Refusal{node::openForwarded(6, kMiB, 32768, "x11"), 3},
                                     Refusal{node::openForwarded(7, kMiB, 0), 1}}) {
    p.feed(open);
    auto refusal = p.sink.take();
    ASSERT_EQ(refusal.size(), 1u);
    auto [n, f] = parse(refusal[0]);
    EXPECT_EQ(n, service::kChannelOpenFailure);
    f.uint32();
    EXPECT_EQ(f.uint32(), reason);
  }
  // Before the forward was asked for, nothing is let in.
  ConnectedProtocol early({}, false);
  early.feed(node::openForwarded(1));
  auto refusal = early.sink.take();
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0][0], service::kChannelOpenFailure);
  EXPECT_TRUE(early.accepted.empty());
}

TEST(ChannelOpen, AFloodBeyondTheLimitIsRefusedAndTheSessionGoesOn) {
  auto log = std::make_shared<CapturedLog>();
  ostrellogging::Logger logger("test");
  logger.setBackends({log});
  auto gate = ConnectionGate::create(1000, logger);
  ConnectedProtocol p(with([&](ProtocolSettings& s) {
    s.maxChannels = 8;
    s.gate = gate;
    s.logger = &logger;
  }));
  for (uint32_t i = 0; i < 8; ++i) p.open(i);
  p.sink.take();
  for (uint32_t i = 8; i < 108; ++i) p.feed(node::openForwarded(i));
  const auto refusals = p.sink.take();
  ASSERT_EQ(refusals.size(), 100u);
  for (const Bytes& m : refusals) {
    auto [n, r] = parse(m);
    EXPECT_EQ(n, service::kChannelOpenFailure);
    r.uint32();
    EXPECT_EQ(r.uint32(), uint32_t{service::kAdministrativelyProhibited});
    EXPECT_EQ(r.text(), "administratively prohibited");
  }
  EXPECT_EQ(p.accepted.size(), 8u);
  EXPECT_EQ(log->count("Refusing forwarded connections from the node: 8 are open"), 1);
  // Room again once one has gone both ways.
  p.protocol->release(p.accepted[0]);
  p.feed(node::close(0));
  EXPECT_EQ(p.protocol->openChannels(), 7u);
  p.open(200);
  EXPECT_EQ(log->count("Accepting forwarded connections from the node again after refusing 100"), 1);
  EXPECT_EQ(p.protocol->stage(), Protocol::Stage::Connected);
}

TEST(ChannelOpen, TheProcessGateRefusesTooAndItsPlaceComesBack) {
  auto gate = ConnectionGate::create(2);
  ConnectedProtocol p(with([&](ProtocolSettings& s) { s.gate = gate; }));
  const ChannelId first = p.open(1);
  p.open(2);
  p.feed(node::openForwarded(3));
  EXPECT_EQ(p.accepted.size(), 2u);
  p.protocol->release(first);
  p.feed(node::close(first));
  p.open(4);
  EXPECT_EQ(p.accepted.size(), 3u);
}

TEST(ChannelData, BeyondTheWindowEndsTheSession) {
  ConnectedProtocol p(with([](ProtocolSettings& s) { s.windows.initial = 64 * 1024; }));
  const ChannelId id = p.open(1);
  Owner owner;
  p.protocol->attach(id, &owner);
  for (int i = 0; i < 2; ++i) p.feed(node::data(id, 32 * 1024));
  // Nothing was read: nothing was given back, and one byte more is too many.
  const common::Error err = p.protocol->handle(node::data(id, 1), p.now);
  EXPECT_EQ(err.text(), "ssh: the node sent more data than a channel's window allows");
  EXPECT_EQ(p.protocol->stage(), Protocol::Stage::Ended);
  EXPECT_GE(owner.changes, 1);
  // What arrived within the window is still read, then the end.
  std::vector<uint8_t> buffer(128 * 1024);
  EXPECT_EQ(p.protocol->read(id, buffer, p.now).bytes, 64u * 1024);
  EXPECT_TRUE(p.protocol->read(id, buffer, p.now).ended);
}

TEST(ChannelData, OversizedPacketsAndDataForUnknownChannelsAreProtocolErrors) {
  {
    ConnectedProtocol p;
    const ChannelId id = p.open(1);
    EXPECT_NE(p.protocol->handle(node::data(id, 32 * 1024 + 1), p.now).text().find("more than its maximum"),
              std::string::npos);
  }
  {
    ConnectedProtocol p;
    EXPECT_NE(p.protocol->handle(node::data(42, 10), p.now).text().find("not open"), std::string::npos);
  }
}

TEST(ChannelData, APendingReadTakesDataDirectlyAndTheRestIsKept) {
  ConnectedProtocol p;
  const ChannelId id = p.open(1);
  Owner owner;
  owner.room = 100;
  p.protocol->attach(id, &owner);
  Bytes payload(300);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  p.feed(node::data(id, payload));
  EXPECT_EQ(owner.got, Bytes(payload.begin(), payload.begin() + 100));
  // With bytes kept, later data queues behind them even when a read is pending: order holds.
  owner.room = 1000;
  p.feed(node::data(id, Bytes{1, 2, 3}));
  EXPECT_EQ(owner.got.size(), 100u);
  std::vector<uint8_t> buffer(1000);
  const auto r = p.protocol->read(id, buffer, p.now);
  ASSERT_EQ(r.bytes, 203u);
  EXPECT_TRUE(std::equal(payload.begin() + 100, payload.end(), buffer.begin()));
  EXPECT_EQ(buffer[200], 1);
  EXPECT_EQ(buffer[202], 3);
}

// What finds no read waits in blocks: in order, whatever the packets and reads, taking little more
// room than the bytes held, and none once read.
TEST(ChannelData, KeptBytesKeepTheirOrderAndTheirRoomFollowsThem) {
  struct Case {
    const char* name;
    std::vector<std::size_t> packets;  // repeated until `total`
    std::size_t read;
  };
  constexpr std::size_t total = 2 * kMiB;
  const Case cases[] = {
      {"one-byte packets, page-sized reads", {1}, 4096},
      {"full packets, small reads", {32 * 1024}, 1000},
      {"mixed packets, large reads", {7, 32 * 1024, 3, 5000}, 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelBuffer kept;
    uint8_t next = 0;
    uint8_t expected = 0;
    std::size_t in = 0;
    std::size_t out = 0;
    std::vector<uint8_t> buffer(c.read);
    auto check = [&] {
      EXPECT_LE(kept.room(), kept.size() + 2 * ChannelBuffer::kBlock);
      ASSERT_EQ(kept.size(), in - out);
    };
    for (std::size_t i = 0; in < total; ++i) {
      Bytes packet(std::min(c.packets[i % c.packets.size()], total - in));
      for (auto& b : packet) b = next++;
      kept.append(packet);
      in += packet.size();
      // The reader takes a read's worth after every 64 KiB: the buffer fills, then drains.
      if (in % (64 * 1024) < packet.size() && in > total / 2) {
        const std::size_t n = kept.take(buffer);
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(buffer[k], expected++);
        out += n;
      }
      check();
    }
    while (!kept.empty()) {
      const std::size_t n = kept.take(buffer);
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(buffer[k], expected++);
      out += n;
      check();
    }
    EXPECT_EQ(out, total);
    EXPECT_EQ(kept.room(), 0u);
  }
}

TEST(ChannelWindow, GivenBackOnlyForWhatTheReaderTook) {
  ConnectedProtocol p;
  const ChannelId id = p.open(9);
  Owner owner;
  p.protocol->attach(id, &owner);
  p.sink.take();
  uint64_t given = 0;
  auto adjustments = [&] {
    for (const Bytes& m : p.sink.take()) {
      auto [n, r] = parse(m);
      if (n != service::kChannelWindowAdjust) continue;
      EXPECT_EQ(r.uint32(), 9u);
      given += r.uint32();
    }
  };
  // 1 MiB arrives unread: nothing is given back.
  for (int i = 0; i < 32; ++i) p.feed(node::data(id, 32 * 1024));
  adjustments();
  EXPECT_EQ(given, 0u);
  // A small read is not worth a packet yet; a large one is, and gives back exactly what was read.
  std::vector<uint8_t> buffer(512 * 1024);
  p.protocol->read(id, std::span(buffer).first(1000), p.now);
  adjustments();
  EXPECT_EQ(given, 0u);
  p.protocol->read(id, buffer, p.now);
  adjustments();
  EXPECT_EQ(given, 1000u + 512 * 1024);
  // The node never gets more than the window ahead of the reader.
  for (int i = 0; i < 48; ++i) p.feed(node::data(id, 32 * 1024));
  p.feed(node::data(id, 1000));
  EXPECT_TRUE(p.protocol->handle(node::data(id, 1), p.now));
}

// A link of 80 ms: the node sends whenever its window allows, our adjustments reach it a round trip
// later, the reader takes everything at once. The window grows past its start (the keep-alive's
// round trip drives it), so more than 2 MiB are in flight.
TEST(ChannelWindow, GrowsOnALongLinkWhileTheReaderKeepsUp) {
  ConnectedProtocol p({}, false);
  p.protocol->requestForward("127.0.0.1", 2222, p.now);
  p.now += 80ms;
  p.feed(node::requestSuccess());
  ASSERT_EQ(p.protocol->roundTrip(), 80ms);
  const ChannelId id = p.open(4);
  Owner owner;
  p.protocol->attach(id, &owner);
  p.sink.take();
  uint64_t allowed = 2 * kMiB;  // what the node may still send, as it knows it
  std::vector<std::pair<Protocol::Clock::time_point, uint32_t>> onTheWay;
  uint64_t peakInFlight = 0;
  std::vector<uint8_t> buffer(4 * kMiB);
  for (int step = 0; step < 300; ++step) {  // 3 s in steps of 10 ms
    p.now += 10ms;
    std::erase_if(onTheWay, [&](const auto& a) {
      if (a.first > p.now) return false;
      allowed += a.second;
      return true;
    });
    peakInFlight = std::max(peakInFlight, allowed);
    while (allowed >= 32 * 1024) {
      p.feed(node::data(id, 32 * 1024));
      allowed -= 32 * 1024;
    }
    while (p.protocol->read(id, buffer, p.now).bytes > 0) {
    }
    for (const Bytes& m : p.sink.take()) {
      auto [n, r] = parse(m);
      if (n != service::kChannelWindowAdjust) continue;
      r.uint32();
      onTheWay.emplace_back(p.now + 80ms, r.uint32());
    }
  }
  EXPECT_GT(peakInFlight, 4u * kMiB);
  EXPECT_LE(peakInFlight, 16u * kMiB);  // the channel's cap
}

TEST(ChannelWindow, WritesKeepToTheNodesWindowAndPacketSize) {
  ConnectedProtocol p;
  const ChannelId id = p.open(3, 100 * 1024, 16 * 1024);
  Owner owner;
  p.protocol->attach(id, &owner);
  p.sink.take();
  const Bytes data(150 * 1024, 'd');
  const auto first = p.protocol->write(id, data);
  EXPECT_EQ(first.bytes, 100u * 1024);
  const auto packets = p.sink.take();
  ASSERT_EQ(packets.size(), 7u);  // 6 of 16 KiB and one of 4 KiB
  for (const Bytes& m : packets) {
    auto [n, r] = parse(m);
    EXPECT_EQ(n, service::kChannelData);
    EXPECT_EQ(r.uint32(), 3u);
    EXPECT_LE(r.string().size(), 16u * 1024);
  }
  // A full window takes nothing until the node opens it, and the owner hears of that.
  EXPECT_EQ(p.protocol->write(id, data).bytes, 0u);
  EXPECT_EQ(owner.changes, 0);
  p.feed(node::windowAdjust(id, 10));
  EXPECT_EQ(owner.changes, 1);
  EXPECT_EQ(p.protocol->write(id, data).bytes, 10u);
  // A sink that holds payloads (a key exchange) stops writes until resumed.
  p.feed(node::windowAdjust(id, kMiB));
  p.sink.holding = true;
  EXPECT_EQ(p.protocol->write(id, data).bytes, 0u);
  p.sink.holding = false;
  p.protocol->resumeWriters();
  EXPECT_EQ(owner.changes, 2);
  EXPECT_EQ(p.protocol->write(id, data).bytes, data.size());
}

// How a channel ends: the node's EOF and CLOSE and ours, in each order.
struct EndingCase {
  std::string name;
  // Steps: "node-eof", "node-close", "node-data", "read", "shutdown", "release".
  std::vector<std::string> steps;
  std::vector<int> expectSent;  // our messages after the open, in order
  bool gone;                    // the record is freed at the end
};

class ChannelEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ChannelEnding, SendsEofAndCloseInOrder) {
  ConnectedProtocol p;
  const ChannelId id = p.open(5);
  Owner owner;
  p.protocol->attach(id, &owner);
  p.sink.take();
  std::vector<uint8_t> buffer(64);
  for (const std::string& step : GetParam().steps) {
    if (step == "node-eof") p.feed(node::eof(id));
    if (step == "node-close") p.feed(node::close(id));
    if (step == "node-data") p.feed(node::data(id, 10));
    if (step == "read") {
      p.protocol->read(id, buffer, p.now);
      const auto end = p.protocol->read(id, buffer, p.now);
      EXPECT_TRUE(end.ended && end.bytes == 0) << "the input ends after what was kept";
    }
    if (step == "shutdown") p.protocol->shutdownSend(id);
    if (step == "release") p.protocol->release(id);
  }
  EXPECT_EQ(p.sink.numbers(), GetParam().expectSent);
  EXPECT_EQ(p.protocol->openChannels(), GetParam().gone ? 0u : 1u);
  EXPECT_EQ(p.protocol->stage(), Protocol::Stage::Connected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelEnding,
    ::testing::Values(
        // The target's answer ends: EOF and then CLOSE once the node's input has ended too.
        EndingCase{"NodeEofFirst",
                   {"node-data", "node-eof", "read", "shutdown", "node-close", "release"},
                   {96, 97},
                   true},
        EndingCase{"OurEofFirst", {"shutdown", "node-eof", "read", "node-close", "release"}, {96, 97}, true},
        // The node closes with bytes still unread: CLOSE back at once, the bytes are still read.
        EndingCase{"NodeCloseWithDataKept", {"node-data", "node-close", "read", "release"}, {97}, true},
        EndingCase{"NodeCloseThenOurEofSendsNothing", {"node-close", "shutdown", "release"}, {97}, true},
        // Our owner goes first: CLOSE, late data from the node is dropped, the record goes with
        // the node's CLOSE.
        EndingCase{"ReleasedFirst", {"node-data", "release", "node-data", "node-close"}, {97}, true},
        EndingCase{"ReleasedAwaitingTheNodesClose", {"release", "node-eof"}, {97}, false},
        // Closed both ways but still owned: the record stays for its owner.
        EndingCase{"ClosedButStillOwned", {"node-eof", "read", "shutdown", "node-close"}, {96, 97}, false}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(ChannelEnding, ViolationsEndTheSession) {
  for (const auto& [name, steps] : std::vector<std::pair<std::string, std::vector<Bytes>>>{
           {"data after eof", {node::eof(0), node::data(0, 1)}},
           {"close twice", {node::close(0), node::close(0)}},
           {"adjust for no channel", {node::windowAdjust(99, 1)}},
           {"confirmation of nothing", {Bytes{service::kChannelOpenConfirmation, 0, 0, 0, 0, 0, 0, 0, 1}}},
           {"malformed eof", {Bytes{service::kChannelEof, 0, 0}}}}) {
    ConnectedProtocol p;
    p.open(1);
    common::Error err;
    for (const Bytes& m : steps) {
      if ((err = p.protocol->handle(m, p.now))) break;
    }
    EXPECT_TRUE(err) << name;
    EXPECT_EQ(p.protocol->stage(), Protocol::Stage::Ended) << name;
  }
}

TEST(Requests, EveryOneThatWantsAReplyGetsOne) {
  ConnectedProtocol p;
  const ChannelId id = p.open(31);
  p.sink.take();
  p.feed(node::globalRequest("hostkeys-00@openssh.com", false));
  p.feed(node::globalRequest("keepalive@openssh.com", true));
  p.feed(node::globalRequest("no-more-sessions@openssh.com", true));
  p.feed(node::channelRequest(id, "eow@openssh.com", false));
  p.feed(node::channelRequest(id, "keepalive@openssh.com", true));
  const auto sent = p.sink.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Bytes{service::kRequestFailure});
  EXPECT_EQ(sent[1], Bytes{service::kRequestFailure});
  EXPECT_EQ(sent[2], (Bytes{service::kChannelFailure, 0, 0, 0, 31}));
  // A reply to nothing we asked is a protocol error.
  EXPECT_TRUE(p.protocol->handle(node::requestSuccess(), p.now));
}

// RFC 4253 section 11.4: what this client does not know is answered (the transport adds the
// packet's sequence number), in order, and the session goes on; known user authentication
// messages after its success are ignored.
TEST(Requests, UnknownMessagesAreAnsweredAsUnimplemented) {
  ConnectedProtocol p;
  const ChannelId id = p.open(31);
  p.sink.take();
  for (const Bytes& m : {Bytes{54}, Bytes{service::kUserauthSuccess}, Bytes{83, 1, 2}, Bytes{101},
                         Bytes{service::kUserauthBanner, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{200, 0}, Bytes{255}})
    p.feed(m);
  p.feed(node::channelRequest(id, "keepalive@openssh.com", true));
  EXPECT_EQ(p.sink.numbers(), (std::vector<int>{3, 3, 3, 3, 3, service::kChannelFailure}));
  EXPECT_EQ(p.protocol->openChannels(), 1u);
}

TEST(KeepAlive, OneIntervalAfterEachReplyAndLostAfterThreeSilentOnes) {
  auto log = std::make_shared<CapturedLog>();
  ostrellogging::Logger logger("test");
  logger.setBackends({log});
  ConnectedProtocol p(with([&](ProtocolSettings& s) {
                        s.keepAliveInterval = 30s;
                        s.logger = &logger;
                      }),
                      false);
  auto keepAlives = [&] {
    int n = 0;
    for (const Bytes& m : p.sink.take()) {
      auto [number, r] = parse(m);
      if (number == service::kGlobalRequest && r.text() == kKeepAliveRequest && r.boolean()) ++n;
    }
    return n;
  };
  EXPECT_EQ(p.protocol->nextDue(), Protocol::Clock::time_point::max());  // not before the forward
  p.protocol->requestForward("127.0.0.1", 2222, p.now);
  p.sink.take();
  p.now += 20ms;
  p.feed(node::requestSuccess());
  EXPECT_EQ(p.protocol->roundTrip(), 20ms);
  // The first at once, the next one interval after its reply (success or failure alike).
  EXPECT_FALSE(p.protocol->tick(p.now));
  EXPECT_EQ(keepAlives(), 1);
  p.now += 50ms;
  p.feed(node::requestFailure());
  const auto replied = p.now;
  EXPECT_EQ(p.protocol->nextDue(), replied + 30s);
  EXPECT_FALSE(p.protocol->tick(replied + 29s));
  EXPECT_EQ(keepAlives(), 0);
  p.now = replied + 30s;
  EXPECT_FALSE(p.protocol->tick(p.now));
  EXPECT_EQ(keepAlives(), 1);
  p.now += 10ms;
  p.feed(node::requestSuccess());
  // Silence: one more request, then lost three intervals after the last reply.
  const auto lastReply = p.now;
  EXPECT_FALSE(p.protocol->tick(lastReply + 30s));
  EXPECT_EQ(keepAlives(), 1);
  EXPECT_EQ(p.protocol->nextDue(), lastReply + 90s);
  EXPECT_FALSE(p.protocol->tick(lastReply + 89s));
  EXPECT_EQ(keepAlives(), 0);
  const common::Error lost = p.protocol->tick(lastReply + 90s);
  EXPECT_EQ(lost.text(), "ssh: connection lost: no reply to the keep-alive request in 90 s");
  EXPECT_EQ(
      log->count(
          "Got an error when trying to send OOB to SSH connection ssh: connection lost: no reply to the "
          "keep-alive request in 90 s"),
      1);
  EXPECT_EQ(p.protocol->stage(), Protocol::Stage::Ended);
}

// The doctor's measurement: a ping is the keep-alive request outside the cadence, answered in
// order with the forward's reply; IGNORE messages carry the bytes asked for in packets of at most
// 32 KiB; neither goes before the session is connected.
TEST(Measure, PingsAreAnsweredInOrderAndIgnoreCarriesTheBytesAskedFor) {
  ConnectedProtocol idle({}, false);
  idle.protocol->end();
  EXPECT_EQ(idle.protocol->ping(idle.now), 0u);
  idle.protocol->sendIgnore(1000);
  EXPECT_TRUE(idle.sink.take().empty());

  ConnectedProtocol p(with([](ProtocolSettings& s) { s.keepAliveInterval = 30s; }), false);
  EXPECT_EQ(p.protocol->ping(p.now), 1u);
  p.protocol->requestForward("127.0.0.1", 2222, p.now);
  EXPECT_EQ(p.protocol->ping(p.now), 2u);
  auto sent = p.sink.take();
  ASSERT_EQ(sent.size(), 3u);
  for (const std::size_t i : {0u, 2u}) {
    auto [number, r] = parse(sent[i]);
    EXPECT_EQ(number, service::kGlobalRequest);
    EXPECT_EQ(r.text(), kKeepAliveRequest);
    EXPECT_TRUE(r.boolean());
  }
  p.now += 5ms;
  p.feed(node::requestFailure());  // a node that does not know the name answers too
  EXPECT_EQ(p.protocol->pingsAnswered(), 1u);
  EXPECT_FALSE(p.protocol->forwardResult());
  p.feed(node::requestSuccess());
  EXPECT_EQ(p.protocol->pingsAnswered(), 1u);
  ASSERT_TRUE(p.protocol->forwardResult() && p.protocol->forwardResult()->ok());
  p.feed(node::requestSuccess());
  EXPECT_EQ(p.protocol->pingsAnswered(), 2u);
  EXPECT_EQ(p.protocol->roundTrip(), 5ms);

  const std::size_t total = 3 * 32 * 1024 + 100;
  p.sink.take();
  p.protocol->sendIgnore(total);
  std::size_t carried = 0;
  const auto ignores = p.sink.take();
  ASSERT_EQ(ignores.size(), 4u);
  for (const Bytes& m : ignores) {
    EXPECT_EQ(m[0], 2);  // SSH_MSG_IGNORE
    FieldReader r(ByteView(m).subspan(1));
    const std::string_view data = r.text();
    ASSERT_TRUE(r.ok());
    EXPECT_LE(data.size(), 32u * 1024);
    EXPECT_EQ(m.size(), 5 + data.size());
    carried += data.size();
  }
  EXPECT_EQ(carried, total);
}

TEST(Logging, ChannelStatesAreTracedAtDebugWhenVerbose) {
  auto log = std::make_shared<CapturedLog>();
  ostrellogging::Logger logger("test");
  logger.setBackends({log});
  ostrellogging::_verbose = true;
  {
    ConnectedProtocol p(with([&](ProtocolSettings& s) { s.logger = &logger; }));
    const ChannelId id = p.open(1);
    p.feed(node::eof(id));
    p.protocol->shutdownSend(id);
  }
  ostrellogging::_verbose = false;
  EXPECT_EQ(log->count("channel 0: input open -> draining"), 1) << log->text();
  EXPECT_EQ(log->count("channel 0: output open -> closed"), 1) << log->text();
}

}  // namespace
}  // namespace ssh::testing
