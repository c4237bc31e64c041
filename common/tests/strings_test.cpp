#include <gtest/gtest.h>

#include "common/strings.h"

using namespace common;

TEST(Strings, SplitKeepsEmptyPieces) {
  EXPECT_EQ(split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(replaceAll("PROXY a; PROXY b", "PROXY ", ""), "a; b");
}

TEST(Strings, SplitHostPortAndJoin) {
  auto hp = splitHostPort("node.example:443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "node.example");
  EXPECT_EQ(hp->port, "443");
  auto v6 = splitHostPort("[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_FALSE(splitHostPort("no-port"));
  EXPECT_FALSE(splitHostPort("a:b:c"));
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("h", "80"), "h:80");
}
