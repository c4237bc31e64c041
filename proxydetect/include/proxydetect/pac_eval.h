#pragma once
// Runs one PAC script in a fresh, sandboxed script engine: only the PAC helper functions reach
// outside the engine, and a runaway script is stopped by a deadline and a memory cap, so a hostile
// or broken PAC file costs one failed evaluation, never a hung or exhausted process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace proxydetect {

struct PacEvalOptions {
  // Wall-clock budget for loading the script and calling FindProxyForURL together.
  std::chrono::milliseconds timeout{5000};
  // Time spent in name resolution does not count against `timeout`, up to this much in all.
  std::chrono::milliseconds resolverAllowance{30000};
  // Heap cap of the engine; allocations beyond it fail inside the script.
  std::size_t memoryLimit = 64u * 1024u * 1024u;
  // The time the date and time helpers see, in seconds since the epoch; empty = the real clock.
  std::function<std::time_t()> clock;
  // Addresses of a host name for the address family (AF_INET, or AF_UNSPEC for both), in order;
  // empty = the system resolver. Lets tests and fuzzers run scripts without touching the network.
  std::function<std::vector<std::string>(const std::string& host, int family)> resolver;
};

struct PacEvalResult {
  enum class Stage { Done, Load, Call };
  Stage stage = Stage::Done;
  std::string text;  // the script's answer when Done, else the failure text
};

// Loads `script` and calls FindProxyForURL("", host); the answer is converted to text by the
// language's own rules. Never ends the process.
PacEvalResult evaluatePac(const std::string& script, const std::string& host,
                          const PacEvalOptions& options = {});

}  // namespace proxydetect
