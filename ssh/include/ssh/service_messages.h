#pragma once
// The messages of user authentication (RFC 4252) and of the connection protocol (RFC 4254) that a
// client of remote forwards meets: their numbers, and parsers for those the node sends. A parser
// returns nothing for a message that is cut short, malformed or of another number; the views it
// gives point into the payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/fields.h"

namespace ssh::service {

enum Message : uint8_t {
  kServiceRequest = 5,
  kServiceAccept = 6,
  kUserauthRequest = 50,
  kUserauthFailure = 51,
  kUserauthSuccess = 52,
  kUserauthBanner = 53,
  kUserauthPkOk = 60,
  kGlobalRequest = 80,
  kRequestSuccess = 81,
  kRequestFailure = 82,
  kChannelOpen = 90,
  kChannelOpenConfirmation = 91,
  kChannelOpenFailure = 92,
  kChannelWindowAdjust = 93,
  kChannelData = 94,
  kChannelExtendedData = 95,
  kChannelEof = 96,
  kChannelClose = 97,
  kChannelRequest = 98,
  kChannelSuccess = 99,
  kChannelFailure = 100,
};

// Reason codes of a refused channel open (RFC 4254 section 5.1).
enum OpenFailureReason : uint32_t {
  kAdministrativelyProhibited = 1,
  kConnectFailed = 2,
  kUnknownChannelType = 3,
  kResourceShortage = 4,
};

struct ServiceAccept {
  std::string_view service;
};
struct UserauthFailure {
  std::vector<std::string> methods;  // that can continue
  bool partialSuccess = false;
};
struct GlobalRequest {
  std::string_view name;
  bool wantReply = false;
};
// A reply to one of our global requests; `rest` is the request's own data (a bound port).
struct GlobalReply {
  bool success = false;
  ByteView rest;
};
struct ChannelOpen {
  std::string_view type;
  uint32_t sender = 0;
  uint32_t window = 0;
  uint32_t maxPacket = 0;
  ByteView typeData;
};
// The data of a "forwarded-tcpip" open (RFC 4254 section 7.2).
struct ForwardedTcpip {
  std::string_view connectedAddress;
  uint32_t connectedPort = 0;
  std::string_view originatorAddress;
  uint32_t originatorPort = 0;
};
// DATA and EXTENDED_DATA (its type in `dataType`; 0 for DATA).
struct ChannelData {
  uint32_t recipient = 0;
  uint32_t dataType = 0;
  ByteView data;
};
struct WindowAdjust {
  uint32_t recipient = 0;
  uint32_t bytes = 0;
};
struct ChannelRequest {
  uint32_t recipient = 0;
  std::string_view type;
  bool wantReply = false;
};

std::optional<ServiceAccept> parseServiceAccept(ByteView payload);
std::optional<UserauthFailure> parseUserauthFailure(ByteView payload);
// A banner's text is not needed (it is ignored); only that it is well formed.
bool parseUserauthBanner(ByteView payload);
std::optional<GlobalRequest> parseGlobalRequest(ByteView payload);
std::optional<GlobalReply> parseGlobalReply(ByteView payload);
std::optional<ChannelOpen> parseChannelOpen(ByteView payload);
std::optional<ForwardedTcpip> parseForwardedTcpip(ByteView typeData);
std::optional<ChannelData> parseChannelData(ByteView payload);
std::optional<WindowAdjust> parseWindowAdjust(ByteView payload);
// EOF, CLOSE, SUCCESS, FAILURE and the open's CONFIRMATION and FAILURE: the recipient channel.
std::optional<uint32_t> parseRecipient(ByteView payload);
std::optional<ChannelRequest> parseChannelRequest(ByteView payload);

}  // namespace ssh::service
