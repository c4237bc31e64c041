// The callback an in-process stream holds for a pending operation: called once with its result,
// moved out before it runs (it may start the next operation in the same place), and whatever it
// captured released whether it ran or not, held inline or on the heap.
#include "netio/completion.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace netio {
namespace {

struct Small {};
struct Large {
  std::array<char, Completion::kInlineSize + 1> bytes{};
};

template <typename Padding>
Completion counting(std::shared_ptr<int> calls, Padding padding = {}) {
  return [calls = std::move(calls), padding](boost::system::error_code ec, std::size_t n) {
    (void)padding;
    *calls += static_cast<int>(n) + (ec ? 100 : 0);
  };
}

template <typename T>
class CompletionTest : public ::testing::Test {};
using Sizes = ::testing::Types<Small, Large>;
TYPED_TEST_SUITE(CompletionTest, Sizes);

TYPED_TEST(CompletionTest, RunsOnceWithItsResultAndIsEmptyAfterwards) {
  auto calls = std::make_shared<int>(0);
  Completion c = counting<TypeParam>(calls);
  ASSERT_TRUE(c);
  Completion moved = std::move(c);
  EXPECT_FALSE(c);
  moved(make_error_code(boost::system::errc::broken_pipe), 7);
  EXPECT_EQ(*calls, 107);
  EXPECT_FALSE(moved);
  EXPECT_EQ(calls.use_count(), 1) << "the callback was not destroyed after it ran";
}

TYPED_TEST(CompletionTest, ACallbackMayPutTheNextOneInItsOwnPlace) {
  auto calls = std::make_shared<int>(0);
  Completion slot;
  slot = [&slot, calls, padding = TypeParam{}](boost::system::error_code, std::size_t n) {
    (void)padding;
    slot = counting<TypeParam>(calls);  // the next operation, started from this one's handler
    // Its own captures must still be there: it was moved out of the slot before it ran.
    *calls += static_cast<int>(n);
  };
  slot({}, 1);
  ASSERT_TRUE(slot);
  slot({}, 2);
  EXPECT_EQ(*calls, 3);
  EXPECT_FALSE(slot);
  EXPECT_EQ(calls.use_count(), 1);
}

TYPED_TEST(CompletionTest, ReleasesWhatItHoldsWhenDroppedUncalled) {
  auto calls = std::make_shared<int>(0);
  {
    Completion a = counting<TypeParam>(calls);
    Completion b = counting<TypeParam>(calls);
    b = std::move(a);  // b's own callback goes, a's takes its place
    EXPECT_EQ(calls.use_count(), 2);
    a = counting<TypeParam>(calls);
    a = nullptr;
    EXPECT_EQ(calls.use_count(), 2);
  }
  EXPECT_EQ(calls.use_count(), 1);
  EXPECT_EQ(*calls, 0);
}

}  // namespace
}  // namespace netio
