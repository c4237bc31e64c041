// The closing line of `doctor --measure`: which stage is named, its share and round trips, and
// when one channel's upload is bound by the window per round trip rather than by the path.
#include <gtest/gtest.h>

#include "../doctor_measure.h"

namespace client {
namespace {

using namespace std::chrono_literals;

TEST(SlowestStage, NamesTheLargestShareAndWhatBoundsTheUpload) {
  struct Case {
    PathTimes times;
    std::string text;
  };
  const double MiB = 1024.0 * 1024.0;
  const Case cases[] = {
      // A fast local path: the SSH handshake's crypto dominates, the path bounds the upload.
      {{1ms, 2ms, 7ms, 1ms, 100 * MiB},
       "SSH handshake (70 % of 10.000 ms setup, 7.0 round trips); upload is bound by the path"},
      // A long link: 2 MiB per 100 ms round trip is 20 MiB/s, below the 50 MiB/s the path carried.
      {{100ms, 300ms, 100ms, 100ms, 50 * MiB},
       "TLS handshake (60 % of 500.000 ms setup, 3.0 round trips); a channel's upload is "
       "window/round-trip-bound at 20.0 MiB/s (2 MiB window)"},
      {{50ms, 10ms, 40ms, 10ms, 1 * MiB},
       "TCP connect (50 % of 100.000 ms setup, 5.0 round trips); upload is bound by the path"},
  };
  for (const Case& c : cases) EXPECT_EQ(slowestStageText(c.times), c.text);
}

}  // namespace
}  // namespace client
