// The binary packet protocol: every cipher and MAC sealed by us and opened by asyncssh and the
// other way round, and the packets that must be refused before their payload is parsed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "packet_codec.h"
#include "transport_test_util.h"

namespace ssh {
namespace {

using testing::hex;
using testing::randomBytes;
using testing::unhex;

struct Suite {
  std::string cipher, mac;
};

std::vector<Suite> allSuites() {
  std::vector<Suite> out;
  for (const auto& cipher : implementedCiphers()) {
    if (findCipher(cipher)->aead) {
      out.push_back({cipher, ""});
      continue;
    }
    for (const auto& mac : implementedMacs()) out.push_back({cipher, mac});
  }
  return out;
}

struct Keys {
  explicit Keys(const Suite& suite) {
    const CipherSpec& cipher = *findCipher(suite.cipher);
    keys.iv = SecretBytes(randomBytes(cipher.ivSize));
    keys.key = SecretBytes(randomBytes(cipher.keySize));
    if (!suite.mac.empty()) keys.macKey = SecretBytes(randomBytes(findMac(suite.mac)->keySize));
  }
  nlohmann::json request(const Suite& suite, const char* op) const {
    return {{"op", op},
            {"cipher", suite.cipher},
            {"mac", suite.mac},
            {"key", hex(keys.key.view())},
            {"iv", hex(keys.iv.view())},
            {"mackey", hex(keys.macKey.view())}};
  }
  std::unique_ptr<PacketSealer> sealer(const Suite& suite) const {
    return makeSealer(*findCipher(suite.cipher), suite.mac.empty() ? nullptr : findMac(suite.mac), keys);
  }
  std::unique_ptr<PacketOpener> opener(const Suite& suite) const {
    return makeOpener(*findCipher(suite.cipher), suite.mac.empty() ? nullptr : findMac(suite.mac), keys);
  }
  DirectionKeys keys;
};

// Sizes around block and tag boundaries, and one of a full channel packet.
const std::vector<std::size_t> kPayloadSizes = {1, 2, 11, 12, 15, 16, 17, 31, 32, 33, 255, 1000, 32768 + 9};

std::vector<Bytes> payloads() {
  std::vector<Bytes> out;
  for (std::size_t size : kPayloadSizes) out.push_back(randomBytes(size));
  return out;
}

// Feeds `data` to `reader` in pieces of `step` bytes and collects the payloads.
common::Result<std::vector<Bytes>> readAll(PacketReader& reader, ByteView data, std::size_t step) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < data.size() || reader.buffered() > 0;) {
    const std::size_t n = std::min(step, data.size() - at);
    auto space = reader.space(n);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
    reader.commit(n);
    at += n;
    while (true) {
      auto payload = reader.next();
      if (!payload) return payload.error();
      if (!payload->has_value()) break;
      out.emplace_back((*payload)->begin(), (*payload)->end());
    }
    if (n == 0) break;
  }
  return out;
}

TEST(PacketCodec, EverySuiteRoundTripsWithAsyncssh) {
  for (const auto& suite : allSuites()) {
    SCOPED_TRACE(suite.cipher + " " + suite.mac);
    const Keys keys(suite);
    const auto sent = payloads();

    // Ours sealed, opened by us (fed a few bytes at a time) and by asyncssh.
    PacketWriter writer;
    writer.setSealer(keys.sealer(suite));
    Bytes wire;
    for (const auto& payload : sent) {
      // In two parts, as a channel's header and data go.
      const std::size_t half = payload.size() / 2;
      const ByteView parts[] = {ByteView(payload).first(half), ByteView(payload).subspan(half)};
      writer.write(parts, wire);
    }
    PacketReader reader;
    reader.setOpener(keys.opener(suite));
    auto opened = readAll(reader, wire, 7);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, sent);
    auto request = keys.request(suite, "open");
    request["data"] = hex(wire);
    const auto theirs = testing::askAsyncssh(request);
    ASSERT_TRUE(theirs.contains("payloads")) << theirs.dump();
    ASSERT_EQ(theirs["payloads"].size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(unhex(theirs["payloads"][i].get<std::string>()), sent[i]);

    // asyncssh's sealed, opened by us in one piece.
    auto seal = keys.request(suite, "seal");
    for (const auto& payload : sent) seal["payloads"].push_back(hex(payload));
    const Bytes theirWire = unhex(testing::askAsyncssh(seal)["data"].get<std::string>());
    PacketReader theirReader;
    theirReader.setOpener(keys.opener(suite));
    auto theirOpened = readAll(theirReader, theirWire, theirWire.size());
    ASSERT_TRUE(theirOpened.ok()) << theirOpened.error().message();
    EXPECT_EQ(*theirOpened, sent);
  }
}

TEST(PacketCodec, ClearPacketsBeforeTheFirstKeys) {
  PacketWriter writer;
  Bytes wire;
  const Bytes payload = {20, 1, 2, 3};
  const ByteView parts[] = {payload};
  writer.write(parts, wire);
  ASSERT_EQ(wire.size() % 8, 0u);
  EXPECT_GE(wire[4], 4);
  PacketReader reader;
  auto opened = readAll(reader, wire, 1);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, std::vector<Bytes>{payload});
  EXPECT_EQ(reader.count().sequence, 1u);
}

// A packet sealed with valid protection but the fields of `header` (length and padding length)
// and `size` bytes in all: what a broken or hostile peer could send.
Bytes craftPacket(PacketSealer& sealer, uint32_t length, uint8_t padding, std::size_t size) {
  Bytes plain(size);
  plain[0] = static_cast<uint8_t>(length >> 24);
  plain[1] = static_cast<uint8_t>(length >> 16);
  plain[2] = static_cast<uint8_t>(length >> 8);
  plain[3] = static_cast<uint8_t>(length);
  plain[4] = padding;
  plain[5] = 94;
  Bytes out(size + sealer.framing().tagSize);
  const ByteView pieces[] = {plain};
  sealer.seal(0, pieces, size, out.data());
  return out;
}

TEST(PacketCodec, RefusesCorruptAndOversizedPackets) {
  for (const auto& suite : allSuites()) {
    SCOPED_TRACE(suite.cipher + " " + suite.mac);
    const Keys keys(suite);
    const auto framing = keys.sealer(suite)->framing();
    const std::size_t lengthBlock = framing.lengthOutsideBlocks ? 0 : 4;

    struct Case {
      std::string name;
      std::function<Bytes()> make;
      std::string error;
      bool headOnly;  // refused from the first bytes, before the rest is there
    };
    const std::size_t good = 64 - lengthBlock;  // a packet_length that fits the block
    const std::vector<Case> cases = {
        {"flipped tag byte",
         [&] {
           auto p = craftPacket(*keys.sealer(suite), static_cast<uint32_t>(good), 8, 4 + good);
           p.back() ^= 1;
           return p;
         },
         "integrity", false},
        {"flipped payload byte",
         [&] {
           auto p = craftPacket(*keys.sealer(suite), static_cast<uint32_t>(good), 8, 4 + good);
           p[20] ^= 0x80;
           return p;
         },
         "integrity", false},
        {"length over the cap",
         [&] {
           const uint32_t length = kMaxPacketLength + 64 - static_cast<uint32_t>(lengthBlock);
           return craftPacket(*keys.sealer(suite), length, 8, 32);
         },
         "over the limit", true},
        {"length of 2^32-16",
         [&] {
           return craftPacket(*keys.sealer(suite), 0xfffffff0u - static_cast<uint32_t>(lengthBlock), 8, 32);
         },
         "over the limit", true},
        {"length not a block multiple",
         [&] { return craftPacket(*keys.sealer(suite), static_cast<uint32_t>(good + 1), 8, 32); }, "multiple",
         true},
        {"padding under four bytes",
         [&] { return craftPacket(*keys.sealer(suite), static_cast<uint32_t>(good), 3, 4 + good); },
         "padding", false},
        {"padding over the packet",
         [&] { return craftPacket(*keys.sealer(suite), static_cast<uint32_t>(good), 200, 4 + good); },
         "padding", false},
        {"no payload",
         [&] {
           return craftPacket(*keys.sealer(suite), static_cast<uint32_t>(good),
                              static_cast<uint8_t>(good - 1), 4 + good);
         },
         "padding", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes wire = c.make();
      PacketReader reader;
      reader.setOpener(keys.opener(suite));
      // Only the bytes needed for the length: a refused length must not wait for (or make room
      // for) the rest.
      const std::size_t feed = c.headOnly ? 16 : wire.size();
      auto space = reader.space(feed);
      std::copy_n(wire.begin(), feed, space.begin());
      reader.commit(feed);
      auto result = reader.next();
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    }
  }
}

// The reader's buffer grows for a packet only once its length has passed the checks.
TEST(PacketCodec, RoomForALargePacketOnlyAfterItsLengthIsKnown) {
  PacketWriter writer;
  Bytes wire;
  const Bytes payload = randomBytes(200 * 1024);
  const ByteView parts[] = {payload};
  writer.write(parts, wire);
  PacketReader reader;
  auto space = reader.space(16);
  const std::size_t first = space.size();
  EXPECT_LT(first, payload.size());
  std::copy_n(wire.begin(), 16, space.begin());
  reader.commit(16);
  auto none = reader.next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_GE(reader.space(1).size(), wire.size() - 16);
}

}  // namespace
}  // namespace ssh
