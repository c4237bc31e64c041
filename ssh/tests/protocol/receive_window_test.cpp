// The window policy on a fake clock: a reader that keeps its channel full makes the window grow
// (within the channel's cap and the connection's budget), one that slows or pauses makes it shrink,
// and the node is only ever given back what the reader took.
#include "ssh/receive_window.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

using namespace std::chrono_literals;
using Clock = ReceiveWindow::Clock;
constexpr uint32_t kMiB = 1024 * 1024;

WindowLimits limits(uint32_t initial, uint32_t perChannel = 16 * kMiB, uint64_t total = 128ull * kMiB) {
  WindowLimits l;
  l.initial = initial;
  l.perChannel = perChannel;
  l.total = total;
  return l;
}

// The node keeps the channel full and the reader takes `perRoundTrip` bytes each round trip, in
// reads of 64 KiB spread over it; returns the window's size after `roundTrips`.
struct Link {
  ReceiveWindow& window;
  Clock::time_point now{1h};
  Clock::duration rtt = 80ms;
  uint64_t given = 0;
  uint32_t peak = 0;

  void run(int roundTrips, uint64_t perRoundTrip) {
    const uint64_t reads = std::max<uint64_t>(1, perRoundTrip / (64 * 1024));
    for (int t = 0; t < roundTrips; ++t) {
      for (uint64_t i = 0; i < reads; ++i) {
        // The node sends what it may (up to this read's share), the reader takes it.
        const uint32_t share = static_cast<uint32_t>(std::min<uint64_t>(perRoundTrip / reads, window.open()));
        ASSERT_TRUE(window.received(share));
        now += rtt / static_cast<int>(reads);
        given += window.consumed(share, now, rtt);
        // Never more ahead of the reader than the largest window so far (a shrink takes nothing back).
        peak = std::max(peak, window.size());
        ASSERT_LE(window.open() + window.buffered(), peak);
      }
    }
  }
};

TEST(ReceiveWindow, GrowsWhileKeptFullUpToTheChannelsCap) {
  WindowBudget budget(1ull << 40);
  ReceiveWindow window(limits(2 * kMiB, 16 * kMiB), budget);
  Link link{window};
  // A reader that takes all the window allows each round trip: the window limits the stream.
  uint32_t last = window.size();
  for (int step = 0; step < 6; ++step) {
    link.run(2, window.size());
    EXPECT_GE(window.size(), last);
    last = window.size();
  }
  EXPECT_EQ(window.size(), 16 * kMiB);
  EXPECT_EQ(budget.used(), 14u * kMiB);
}

TEST(ReceiveWindow, StaysWhenTheLinkNotTheWindowLimits) {
  WindowBudget budget(1ull << 40);
  ReceiveWindow window({}, budget);
  Link link{window};
  link.run(20, kMiB);  // half the window per round trip
  EXPECT_EQ(window.size(), 2 * kMiB);
  // Without a measured round trip there is no growth at all.
  Link unknown{window, Clock::time_point{2h}, Clock::duration::zero()};
  unknown.run(20, 2 * kMiB);
  EXPECT_EQ(window.size(), 2 * kMiB);
}

TEST(ReceiveWindow, ShrinksWhenTheReaderSlowsAndFallsBackAfterAPause) {
  WindowBudget budget(1ull << 40);
  ReceiveWindow window(limits(2 * kMiB, 32 * kMiB), budget);
  Link link{window};
  for (int i = 0; i < 6; ++i) link.run(2, window.size());
  ASSERT_EQ(window.size(), 32 * kMiB);
  // The reader now takes a little each round trip: the window halves per round trip.
  link.run(2, 512 * 1024);
  EXPECT_LT(window.size(), 32 * kMiB);
  EXPECT_GE(window.size(), 2 * kMiB);
  for (int i = 0; i < 6; ++i) link.run(2, window.size());
  ASSERT_EQ(window.size(), 32 * kMiB);
  // A pause of many round trips: back to the start, and the growth goes back to the budget.
  link.now += 10s;
  window.consumed(0, link.now, link.rtt);
  EXPECT_EQ(window.size(), 2 * kMiB);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ReceiveWindow, ChannelsShareTheConnectionsBudget) {
  WindowBudget budget(10 * kMiB);
  const WindowLimits shared = limits(2 * kMiB, 64 * kMiB, 10 * kMiB);
  ReceiveWindow a(shared, budget);
  ReceiveWindow b(shared, budget);
  Link la{a}, lb{b};
  for (int i = 0; i < 8; ++i) {
    la.run(1, a.size());
    lb.run(1, b.size());
  }
  EXPECT_EQ(uint64_t{a.size()} + b.size(), 4 * kMiB + 10 * kMiB);
  EXPECT_EQ(budget.used(), 10u * kMiB);
  // A channel that goes gives its growth back.
  const uint32_t grownA = a.size() - 2 * kMiB;
  a.release();
  EXPECT_EQ(budget.used(), 10u * kMiB - grownA);
}

TEST(ReceiveWindow, GivesBackOnlyWhatWasTakenAndRefusesOverruns) {
  WindowBudget budget(0);
  ReceiveWindow window(limits(kMiB), budget);
  EXPECT_TRUE(window.received(kMiB));
  EXPECT_FALSE(window.received(1));
  const Clock::time_point t{1h};
  // Small reads wait until a worthwhile adjustment; then exactly what was read is given back.
  EXPECT_EQ(window.consumed(1000, t, 80ms), 0u);
  EXPECT_EQ(window.consumed(200 * 1024, t, 80ms), 1000u + 200 * 1024);
  EXPECT_EQ(window.open(), 1000u + 200 * 1024);
  EXPECT_EQ(window.buffered(), kMiB - 1000u - 200 * 1024);
  // An emptied window is topped up by whatever was read.
  ReceiveWindow small(limits(4096), budget);
  ASSERT_TRUE(small.received(4096));
  EXPECT_EQ(small.consumed(4096, t, 80ms), 4096u);
}

}  // namespace
}  // namespace ssh
