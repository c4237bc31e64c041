#include "ssh/service_messages.h"

namespace ssh::service {

namespace {
// A reader past the message number, or nothing when the payload has another.
std::optional<FieldReader> open(ByteView payload, uint8_t number) {
  if (payload.empty() || payload[0] != number) return std::nullopt;
  return FieldReader(payload.subspan(1));
}
}  // namespace

std::optional<ServiceAccept> parseServiceAccept(ByteView payload) {
  auto r = open(payload, kServiceAccept);
  if (!r) return std::nullopt;
  ServiceAccept m{r->text()};
  if (!r->ok()) return std::nullopt;
  return m;
}

std::optional<UserauthFailure> parseUserauthFailure(ByteView payload) {
  auto r = open(payload, kUserauthFailure);
  if (!r) return std::nullopt;
  UserauthFailure m;
  m.methods = r->nameList();
  m.partialSuccess = r->boolean();
  if (!r->ok()) return std::nullopt;
  return m;
}

bool parseUserauthBanner(ByteView payload) {
  auto r = open(payload, kUserauthBanner);
  if (!r) return false;
  r->string();
  r->string();  // language tag
  return r->ok();
}

std::optional<GlobalRequest> parseGlobalRequest(ByteView payload) {
  auto r = open(payload, kGlobalRequest);
  if (!r) return std::nullopt;
  GlobalRequest m;
  m.name = r->text();
  m.wantReply = r->boolean();
  if (!r->ok()) return std::nullopt;
  return m;
}

std::optional<GlobalReply> parseGlobalReply(ByteView payload) {
  if (payload.empty() || (payload[0] != kRequestSuccess && payload[0] != kRequestFailure))
    return std::nullopt;
  return GlobalReply{payload[0] == kRequestSuccess, payload.subspan(1)};
}

std::optional<ChannelOpen> parseChannelOpen(ByteView payload) {
  auto r = open(payload, kChannelOpen);
  if (!r) return std::nullopt;
  ChannelOpen m;
  m.type = r->text();
  m.sender = r->uint32();
  m.window = r->uint32();
  m.maxPacket = r->uint32();
  m.typeData = r->rest();
  if (!r->ok()) return std::nullopt;
  return m;
}

std::optional<ForwardedTcpip> parseForwardedTcpip(ByteView typeData) {
  FieldReader r(typeData);
  ForwardedTcpip m;
  m.connectedAddress = r.text();
  m.connectedPort = r.uint32();
  m.originatorAddress = r.text();
  m.originatorPort = r.uint32();
  if (!r.ok()) return std::nullopt;
  return m;
}

std::optional<ChannelData> parseChannelData(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  const bool extended = payload[0] == kChannelExtendedData;
  auto r = open(payload, extended ? kChannelExtendedData : kChannelData);
  if (!r) return std::nullopt;
  ChannelData m;
  m.recipient = r->uint32();
  if (extended) m.dataType = r->uint32();
  m.data = r->string();
  if (!r->atEnd()) return std::nullopt;
  return m;
}

std::optional<WindowAdjust> parseWindowAdjust(ByteView payload) {
  auto r = open(payload, kChannelWindowAdjust);
  if (!r) return std::nullopt;
  WindowAdjust m;
  m.recipient = r->uint32();
  m.bytes = r->uint32();
  if (!r->atEnd()) return std::nullopt;
  return m;
}

std::optional<uint32_t> parseRecipient(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  switch (payload[0]) {
    case kChannelEof:
    case kChannelClose:
    case kChannelSuccess:
    case kChannelFailure:
    case kChannelOpenConfirmation:
    case kChannelOpenFailure:
      break;
    default:
      return std::nullopt;
  }
  FieldReader r(payload.subspan(1));
  const uint32_t recipient = r.uint32();
  if (!r.ok()) return std::nullopt;
  return recipient;
}

std::optional<ChannelRequest> parseChannelRequest(ByteView payload) {
  auto r = open(payload, kChannelRequest);
  if (!r) return std::nullopt;
  ChannelRequest m;
  m.recipient = r->uint32();
  m.type = r->text();
  m.wantReply = r->boolean();
  if (!r->ok()) return std::nullopt;
  return m;
}

}  // namespace ssh::service
