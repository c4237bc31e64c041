// Decision threads exist only while decisions need them: started on demand up to the limit, gone
// after they have been idle.
#include "decision_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testsupport/eventually.h"

namespace pac {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

TEST(DecisionPool, StartsThreadsOnDemandUpToTheLimitAndLetsIdleOnesGo) {
  DecisionPool pool(3, 200ms);
  EXPECT_EQ(pool.threads(), 0);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, finished{0}, mostAtOnce{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&, released] {
      const int now = ++running;
      for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
      }
      released.wait();
      --running;
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(pool.threads(), 3);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished == 5; }));
  EXPECT_EQ(mostAtOnce, 3);

  // Idle threads leave; a later decision starts one again.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace pac
