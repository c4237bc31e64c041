// The event loop's threads must not grow with the machine: users run the client on laptops and
// build hosts with many cores, and a session is held to a small, fixed number of threads.
#include "netio/io_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <thread>

// This binary plays a 64-core machine: the C++ runtime asks the C library how many processors
// are online, and the executable's definition is the one the dynamic linker binds.
extern "C" int get_nprocs() noexcept {
  return 64;
}

namespace netio {
namespace {

long threadsInProcess() {
  namespace fs = std::filesystem;
  return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
}

TEST(LoopThreads, StayTwoOnAManyCoreMachine) {
  ASSERT_EQ(std::thread::hardware_concurrency(), 64u) << "the many-core stand-in did not take";
  // ThreadSanitizer starts a thread of its own with the program's first one: let that happen first.
  std::thread([] {}).join();
  const long before = threadsInProcess();
  auto& loop = ioContext();
  EXPECT_EQ(threadsInProcess() - before, 2);
  EXPECT_FALSE(loop.stopped());
}

}  // namespace
}  // namespace netio
