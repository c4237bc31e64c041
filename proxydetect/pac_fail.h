#pragma once
// How a PAC failure ends the process: one line on standard error, outside the program's logger,
// prefixed with the local "year/month/day hours:minutes:seconds " stamp, then status 1. It holds
// on every path, also on a connection thread of the PAC routing proxy.
#include <string>

namespace proxydetect {

[[noreturn]] void exitWithPacFailure(const std::string& message);

// The "2026/12/15 04:30:00 " prefix for the current local time.
std::string pacFailureStamp();

}  // namespace proxydetect
