// The pump's timing on a fake clock: IGNOREs only into quiet moments, only for a span after an
// exchange, and never extending that span by themselves.
#include "ssh/ack_pump.h"

#include <gtest/gtest.h>

namespace ssh {
namespace {

using namespace std::chrono_literals;
using Clock = AckPump::Clock;

// Drives the pump as the session does: looks at next(), sends when due; counts what it sent.
int pumpFor(AckPump& pump, Clock::time_point& now, Clock::duration until) {
  const Clock::time_point end = now + until;
  int sent = 0;
  while (pump.active(now) && now < end) {
    if (pump.due(now)) {
      pump.wrote(now, false);
      ++sent;
    }
    now = pump.next(now);
  }
  return sent;
}

TEST(AckPump, FillsTheSpanAfterAnExchangeAtItsPeriodThenStops) {
  AckPump pump;
  Clock::time_point now{1h};
  EXPECT_FALSE(pump.active(now));  // nothing sent yet: nothing to follow
  pump.wrote(now, true);
  EXPECT_TRUE(pump.active(now));
  EXPECT_FALSE(pump.due(now));  // the exchange's own segment just left
  EXPECT_EQ(pump.next(now), now + AckPump::kPeriod);
  const Clock::time_point start = now;
  const int sent = pumpFor(pump, now, 1s);
  EXPECT_EQ(sent, AckPump::kSpan / AckPump::kPeriod - 1);
  EXPECT_FALSE(pump.active(now));
  EXPECT_GE(now, start + AckPump::kSpan);
  EXPECT_LT(now, start + AckPump::kSpan + AckPump::kPeriod);
}

TEST(AckPump, OtherWritesMakeItWaitAndExchangesExtendIt) {
  AckPump pump;
  Clock::time_point now{1h};
  pump.wrote(now, true);
  // Our own traffic every half period: the pump never has to send.
  for (int i = 0; i < 30; ++i) {
    now += AckPump::kPeriod / 2;
    EXPECT_FALSE(pump.due(now));
    pump.wrote(now, true);
  }
  EXPECT_TRUE(pump.active(now + AckPump::kSpan - 1ms));
  // An IGNORE that has not left yet (no wrote()) does not make the caller spin.
  now += AckPump::kPeriod;
  ASSERT_TRUE(pump.due(now));
  EXPECT_EQ(pump.next(now), now + AckPump::kPeriod);
}

}  // namespace
}  // namespace ssh
