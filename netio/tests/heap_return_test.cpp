// A burst of connections leaves freed buffers all over the heap; they must go back to the system.
#include "netio/heap_return.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace netio {
namespace {

long rssKiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(HeapReturn, GivesAFragmentedBurstBackOnceAndLeavesASteadyHeapAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  HeapReturn heap;
  heap.check();  // whatever the test binary freed before
  EXPECT_FALSE(heap.check());

  // 64 MiB in 4 KiB blocks, of which every eighth stays: the free blocks cannot merge into the
  // top of the heap, so glibc keeps them all resident on its own.
  constexpr int kBlocks = 16384;
  std::vector<std::unique_ptr<char, decltype(&std::free)>> blocks;
  blocks.reserve(kBlocks);
  const long before = rssKiB();
  for (int i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(static_cast<char*>(std::malloc(4096)), &std::free);
    std::memset(blocks.back().get(), 1, 4096);
  }
  for (int i = 0; i < kBlocks; ++i)
    if (i % 8 != 0) blocks[i].reset();
  const long burst = rssKiB();
  ASSERT_GT(burst - before, 48 * 1024);

  EXPECT_TRUE(heap.check());
  // What stays is the kept eighth and the pages that hold a kept block's header.
  EXPECT_LT(rssKiB() - before, 24 * 1024);
  // Nothing new was freed: no second walk over the heaps.
  EXPECT_FALSE(heap.check());
}

}  // namespace
}  // namespace netio
