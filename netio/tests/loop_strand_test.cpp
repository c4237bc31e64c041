// The loop's strand: handlers from many threads run one at a time, a dispatch from inside runs at
// once, and the executors that operations derive from it stay the same small strand.
#include "netio/loop_strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "netio/io_pool.h"

namespace netio {
namespace {

namespace asio = boost::asio;

TEST(LoopStrand, RunsHandlersFromManyThreadsOneAtATime) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  const asio::any_io_executor strand = makeStrand(io.get_executor());
  constexpr int kPosters = 4, kEach = 2000;
  int inside = 0, overlaps = 0, ran = 0;  // unguarded: the strand is the only lock
  std::atomic<int> done{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        asio::post(strand, [&] {
          if (++inside != 1) ++overlaps;
          ++ran;
          --inside;
          if (done.fetch_add(1) + 1 == kPosters * kEach) guard.reset();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  for (auto& t : runners) t.join();
  EXPECT_EQ(ran, kPosters * kEach);
  EXPECT_EQ(overlaps, 0);
}

TEST(LoopStrand, DispatchInsideRunsAtOncePostWaitsAndDerivedExecutorsStaySmall) {
  asio::io_context io;
  const asio::any_io_executor strand = makeStrand(io.get_executor());
  ASSERT_NE(strand.target<LoopStrand>(), nullptr);
  std::vector<int> order;
  asio::post(strand, [&] {
    EXPECT_TRUE(strand.target<LoopStrand>()->running_in_this_thread());
    asio::post(strand, [&] { order.push_back(3); });
    asio::dispatch(strand, [&] { order.push_back(1); });
    order.push_back(2);
  });
  EXPECT_FALSE(strand.target<LoopStrand>()->running_in_this_thread());
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // What every asynchronous operation asks of its handler's executor.
  const asio::any_io_executor tracked = asio::prefer(strand, asio::execution::outstanding_work.tracked);
  const asio::any_io_executor never = asio::require(strand, asio::execution::blocking.never);
  EXPECT_NE(tracked.target<LoopStrand>(), nullptr);
  ASSERT_NE(never.target<LoopStrand>(), nullptr);
  EXPECT_EQ(asio::query(never, asio::execution::blocking), asio::execution::blocking.never);
  EXPECT_EQ(&asio::query(strand, asio::execution::context), &io);
}

}  // namespace
}  // namespace netio
