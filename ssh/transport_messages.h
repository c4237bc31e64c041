#pragma once
// Message numbers of the transport layer (RFC 4253 section 12, RFC 8308).
#include <cstdint>

namespace ssh {

constexpr uint8_t kMsgDisconnect = 1;
constexpr uint8_t kMsgIgnore = 2;
constexpr uint8_t kMsgUnimplemented = 3;
constexpr uint8_t kMsgDebug = 4;
constexpr uint8_t kMsgServiceRequest = 5;
constexpr uint8_t kMsgServiceAccept = 6;
constexpr uint8_t kMsgExtInfo = 7;
constexpr uint8_t kMsgNewKeys = 21;
// The first message number of the service layers (user authentication, connection).
constexpr uint8_t kFirstServiceMessage = 50;

constexpr uint32_t kDisconnectProtocolError = 2;
constexpr uint32_t kDisconnectKeyExchangeFailed = 3;
constexpr uint32_t kDisconnectMacError = 5;

}  // namespace ssh
