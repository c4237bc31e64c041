#pragma once
// What one PAC engine instance knows about itself: its memory budget, its deadline and its clock.
// The engine reaches it as its heap's user data, so the allocator, the timeout check and the
// native helpers all share one record per evaluation.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct duk_hthread;

namespace proxydetect {

struct PacEngineState {
  std::size_t memoryUsed = 0;
  std::size_t memoryLimit = 0;
  bool memoryExhausted = false;
  std::chrono::steady_clock::time_point deadline;
  bool expired = false;
  // Time spent waiting for the resolver moves the deadline out, up to this much in all: the budget
  // is for the script's own work, and a slow DNS server must not fail a well-behaved PAC file.
  std::chrono::steady_clock::duration resolverAllowance{};
  std::function<std::time_t()> clock;
  // Replaces the system resolver when set (see PacEvalOptions::resolver).
  std::function<std::vector<std::string>(const std::string& host, int family)> resolver;
  // Native helpers build their answer here, outside their own stack frame: the engine reports
  // errors by longjmp, which must never cross a live C++ object.
  std::string scratch;

  // Once past the deadline, stays expired so that no catch block in the script can go on.
  bool pastDeadline() {
    if (!expired && std::chrono::steady_clock::now() >= deadline) expired = true;
    return expired;
  }
  void creditResolverWait(std::chrono::steady_clock::duration waited) {
    auto credit = std::min(waited, resolverAllowance);
    resolverAllowance -= credit;
    deadline += credit;
  }
  std::time_t now() const { return clock ? clock() : std::time(nullptr); }
};

PacEngineState& engineState(duk_hthread* ctx);

// Defines the PAC helper functions as globals of a fresh engine. Runs inside a protected call.
void installPacHelpers(duk_hthread* ctx);

}  // namespace proxydetect
