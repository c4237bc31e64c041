#include "ssh/receive_window.h"

#include <algorithm>
#include <utility>

namespace ssh {

namespace {
// A reader that took nothing for this many round trips has paused: its growth goes back.
constexpr int kPauseRoundTrips = 8;
// An adjustment smaller than this waits for more (each costs a packet); a large window tops up in
// eighths, so the node never has to wait for one.
constexpr uint32_t kMinAdjust = 32 * 1024;
constexpr uint32_t kMaxAdjust = 1024 * 1024;
}  // namespace

uint64_t WindowBudget::take(uint64_t wanted) {
  const uint64_t left = total_ > used_ ? total_ - used_ : 0;
  const uint64_t granted = std::min(wanted, left);
  used_ += granted;
  return granted;
}

ReceiveWindow::ReceiveWindow(const WindowLimits& limits, WindowBudget& budget)
    : limits_(limits), budget_(&budget), size_(limits.initial), open_(limits.initial) {
  limits_.perChannel = std::max(limits_.perChannel, limits_.initial);
}

ReceiveWindow::ReceiveWindow(ReceiveWindow&& other) noexcept
    : limits_(other.limits_),
      budget_(std::exchange(other.budget_, nullptr)),
      size_(other.size_),
      open_(other.open_),
      buffered_(other.buffered_),
      measuring_(other.measuring_),
      epochStart_(other.epochStart_),
      epochTaken_(other.epochTaken_) {}

bool ReceiveWindow::received(uint32_t bytes) {
  if (bytes > open_) return false;
  open_ -= bytes;
  buffered_ += bytes;
  return true;
}

uint32_t ReceiveWindow::consumed(std::size_t bytes, Clock::time_point now, Clock::duration rtt) {
  buffered_ -= std::min<uint64_t>(bytes, buffered_);
  epochTaken_ += bytes;
  resize(now, rtt);
  const uint64_t held = uint64_t{open_} + buffered_;
  if (held >= size_) return 0;
  const auto credit = static_cast<uint32_t>(size_ - held);
  const uint32_t worth = std::clamp<uint32_t>(size_ / 8, kMinAdjust, kMaxAdjust);
  if (credit < worth && held > 0) return 0;
  open_ += credit;
  return credit;
}

void ReceiveWindow::resize(Clock::time_point now, Clock::duration rtt) {
  if (rtt <= Clock::duration::zero()) return;
  if (!measuring_) {
    measuring_ = true;
    epochStart_ = now;
    return;
  }
  const auto elapsed = now - epochStart_;
  if (elapsed < rtt) return;
  const uint64_t grown = size_ - limits_.initial;
  if (elapsed >= rtt * kPauseRoundTrips) {
    budget_->give(grown);
    size_ = limits_.initial;
  } else {
    // What the reader takes in one round trip, against the window: near all of it means the window
    // is what limits the stream.
    const double perRoundTrip = static_cast<double>(epochTaken_) * static_cast<double>(rtt.count()) /
                                static_cast<double>(elapsed.count());
    if (perRoundTrip * 4 >= static_cast<double>(size_) * 3) {
      const uint64_t wanted = std::min<uint64_t>(size_, limits_.perChannel - size_);
      size_ += static_cast<uint32_t>(budget_->take(wanted));
    } else if (perRoundTrip * 4 < static_cast<double>(size_) && grown > 0) {
      const uint32_t next = std::max(limits_.initial, size_ / 2);
      budget_->give(size_ - next);
      size_ = next;
    }
  }
  epochStart_ = now;
  epochTaken_ = 0;
}

void ReceiveWindow::release() {
  if (budget_) budget_->give(size_ - limits_.initial);
  budget_ = nullptr;
  size_ = limits_.initial;
}

}  // namespace ssh
