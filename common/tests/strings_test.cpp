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

TEST(Strings, EscapeControlLeavesOneSafeLine) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, ünïcödé, \xe2\x82\xac and \\ stay", "plain text, ünïcödé, \xe2\x82\xac and \\ stay"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2J\x07\x7f"s + '\0' + "end", "\\x1b[2J\\x07\\x7f\\x00end"},
      // C1 controls as UTF-8, and their neighbours that are printable.
      {"\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f\xc2\xa0", "\\u0080\\u0085\\u009b\\u009f\xc2\xa0"},
      // Bytes outside valid UTF-8: raw C1 (CSI to 8-bit terminals), stray continuation and lead
      // bytes, overlong forms, surrogates, beyond U+10FFFF, a sequence cut short at the end.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\x80x\xc3", "\\x80x\\xc3"},
      {"\xc0\x8a", "\\xc0\\x8a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [input, escaped] : cases) {
    EXPECT_EQ(escapeControl(input), escaped) << input;
  }
}
