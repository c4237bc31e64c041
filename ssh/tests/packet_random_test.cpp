// The random bytes libssh pads its packets with: each handed out once, and never again in a child of
// fork().
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

// libssh's function, which the link routes through our block of random bytes.
extern "C" int ssh_get_random(void* where, int len, int strong);

namespace {

using Draw = std::array<unsigned char, 16>;

Draw draw(int strong = 0) {
  Draw d{};
  EXPECT_EQ(ssh_get_random(d.data(), static_cast<int>(d.size()), strong), 1);
  return d;
}

TEST(PacketRandom, HandsOutEachByteOnceAcrossRefills) {
  std::set<Draw> seen;
  // 16 KiB in 16-byte draws: several refills of the block, and a strong draw between them.
  for (int i = 0; i < 1024; ++i) {
    EXPECT_TRUE(seen.insert(draw()).second) << "draw " << i << " repeated an earlier one";
    if (i == 500) {
      EXPECT_TRUE(seen.insert(draw(1)).second);
    }
  }
  std::vector<unsigned char> large(8192);
  EXPECT_EQ(ssh_get_random(large.data(), static_cast<int>(large.size()), 0), 1);
  EXPECT_NE(std::set<unsigned char>(large.begin(), large.end()).size(), 1u);
}

TEST(PacketRandom, AChildOfForkDrawsOtherBytesThanItsParent) {
  draw();  // the block is filled and mostly unused
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Draw d = draw();
    const bool written = write(fds[1], d.data(), d.size()) == static_cast<ssize_t>(d.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  const Draw mine = draw();
  Draw theirs{};
  EXPECT_EQ(read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine, theirs);
}

}  // namespace
