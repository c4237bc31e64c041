#include "node_script.h"

#include <gtest/gtest.h>

namespace ssh::testing {

namespace node {
namespace {
template <typename F>
Bytes build(uint8_t number, F&& fields) {
  Bytes out;
  FieldWriter w(out);
  w.byte(number);
  fields(w);
  return out;
}
}  // namespace

Bytes serviceAccept(std::string_view service) {
  return build(service::kServiceAccept, [&](FieldWriter& w) { w.string(service); });
}
Bytes authFailure(const std::vector<std::string>& methods, bool partial) {
  return build(service::kUserauthFailure, [&](FieldWriter& w) {
    w.nameList(methods);
    w.boolean(partial);
  });
}
Bytes authSuccess() {
  return {service::kUserauthSuccess};
}
Bytes banner(std::string_view text) {
  return build(service::kUserauthBanner, [&](FieldWriter& w) {
    w.string(text);
    w.string(std::string_view("en"));
  });
}
Bytes globalRequest(std::string_view name, bool wantReply) {
  return build(service::kGlobalRequest, [&](FieldWriter& w) {
    w.string(name);
    w.boolean(wantReply);
    w.uint32(7);  // request-specific data
  });
}
Bytes requestSuccess(std::optional<uint32_t> port) {
  return build(service::kRequestSuccess, [&](FieldWriter& w) {
    if (port) w.uint32(*port);
  });
}
Bytes requestFailure() {
  return {service::kRequestFailure};
}
Bytes openForwarded(uint32_t sender, uint32_t window, uint32_t maxPacket, std::string_view type) {
  return build(service::kChannelOpen, [&](FieldWriter& w) {
    w.string(type);
    w.uint32(sender);
    w.uint32(window);
    w.uint32(maxPacket);
    w.string(std::string_view("127.0.0.1"));
    w.uint32(8080);
    w.string(std::string_view("10.1.2.3"));
    w.uint32(50000);
  });
}
Bytes data(uint32_t recipient, ByteView bytes) {
  return build(service::kChannelData, [&](FieldWriter& w) {
    w.uint32(recipient);
    w.string(bytes);
  });
}
Bytes data(uint32_t recipient, std::size_t size, uint8_t fill) {
  return data(recipient, Bytes(size, fill));
}
Bytes extendedData(uint32_t recipient, std::size_t size) {
  return build(service::kChannelExtendedData, [&](FieldWriter& w) {
    w.uint32(recipient);
    w.uint32(1);
    w.string(Bytes(size, 'e'));
  });
}
Bytes windowAdjust(uint32_t recipient, uint32_t bytes) {
  return build(service::kChannelWindowAdjust, [&](FieldWriter& w) {
    w.uint32(recipient);
    w.uint32(bytes);
  });
}
Bytes eof(uint32_t recipient) {
  return build(service::kChannelEof, [&](FieldWriter& w) { w.uint32(recipient); });
}
Bytes close(uint32_t recipient) {
  return build(service::kChannelClose, [&](FieldWriter& w) { w.uint32(recipient); });
}
Bytes channelRequest(uint32_t recipient, std::string_view type, bool wantReply) {
  return build(service::kChannelRequest, [&](FieldWriter& w) {
    w.uint32(recipient);
    w.string(type);
    w.boolean(wantReply);
  });
}
}  // namespace node

ConnectedProtocol::ConnectedProtocol(ProtocolSettings settings, bool forward) {
  if (settings.user.empty()) settings.user = "root";
  protocol = std::make_unique<Protocol>(std::move(settings), sink);
  protocol->onAccepted([this](ChannelId id) { accepted.push_back(id); });
  const Bytes sessionId{1, 2, 3};
  protocol->start(sessionId, {});
  feed(node::serviceAccept());
  feed(node::authSuccess());
  EXPECT_EQ(protocol->stage(), Protocol::Stage::Connected);
  if (forward) {
    protocol->requestForward("127.0.0.1", 2222, now);
    feed(node::requestSuccess());
    EXPECT_TRUE(protocol->forwardResult() && protocol->forwardResult()->ok());
  }
  sink.take();
}

void ConnectedProtocol::feed(const Bytes& payload) {
  const common::Error err = protocol->handle(payload, now);
  ASSERT_FALSE(err) << err.text();
}

ChannelId ConnectedProtocol::open(uint32_t sender, uint32_t window, uint32_t maxPacket) {
  const std::size_t before = accepted.size();
  feed(node::openForwarded(sender, window, maxPacket));
  EXPECT_EQ(accepted.size(), before + 1);
  return accepted.empty() ? 0 : accepted.back();
}

}  // namespace ssh::testing
