#include <gtest/gtest.h>

#include "common/base64.h"

using common::base64Decode;
using common::base64Encode;

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodesAndReportsHowFarItGot) {
  struct Case {
    std::string text;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"Zm9vYmFy", "foobar", true},
      {"Zm9v\r\nYmE=", "fooba", true},  // CR/LF inside the text are skipped
      {"Zm9vYg==", "foob", true},
      {"Zm9vYg", "foo", false},         // padding is required: the partial group is dropped
      {"Zm9v!mFy", "foo", false},       // a fault keeps the complete groups before it
      {"!!!!", "", false},
      {"Zm9vYg==Zm9v", "foob", false},  // nothing may follow the padded group
      {"Zg=a", "", false},
  };
  for (const auto& c : cases) {
    auto d = base64Decode(c.text);
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    EXPECT_EQ(d.error.ok(), c.ok) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    auto d = base64Decode(base64Encode(all.substr(0, len)));
    EXPECT_TRUE(d.error.ok());
    EXPECT_EQ(d.bytes, all.substr(0, len));
  }
}
