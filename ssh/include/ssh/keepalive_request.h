#pragma once
namespace ssh {

// Private global request name (RFC 4250 "name@domain" form) of our keep-alive.
inline constexpr const char* kKeepAliveRequest = "keepalive@darorod.quentra.cloud";

}  // namespace ssh
