// User authentication as the node sees it: the service request, "none", then publickey signed over
// the session identifier, and the texts of every way it fails.
#include <gtest/gtest.h>

#include "node_script.h"

namespace ssh::testing {
namespace {

using service::Message;

struct AuthCase {
  std::string name;
  bool withKey;
  std::vector<Bytes> replies;
  std::vector<int> expectSent;  // message numbers we send, in order
  std::string expectError;      // empty: authenticated
};

class AuthFlow : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthFlow, SendsAndEndsAsExpected) {
  const AuthCase& c = GetParam();
  RecordingSink sink;
  auto key = std::make_shared<FakeKey>();
  ProtocolSettings settings;
  settings.user = "root";
  if (c.withKey) settings.key = key;
  Protocol protocol(settings, sink);
  const Bytes sessionId{9, 8, 7};
  protocol.start(sessionId, {"ssh-ed25519", "rsa-sha2-256"});
  common::Error err;
  for (const Bytes& reply : c.replies) {
    err = protocol.handle(reply, Protocol::Clock::now());
    if (err) break;
  }
  EXPECT_EQ(sink.numbers(), c.expectSent);
  if (c.expectError.empty()) {
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(protocol.stage(), Protocol::Stage::Connected);
  } else {
    EXPECT_EQ(err.text(), c.expectError);
    EXPECT_EQ(protocol.stage(), Protocol::Stage::Ended);
    // Every later payload gets the same answer.
    EXPECT_EQ(protocol.handle(node::authSuccess(), Protocol::Clock::now()).text(), c.expectError);
  }
}

const std::string kNotAccepted = "ssh: unable to authenticate as root: no offered method was accepted";

INSTANTIATE_TEST_SUITE_P(
    Table, AuthFlow,
    ::testing::Values(
        AuthCase{"NoneAccepted", true, {node::serviceAccept(), node::authSuccess()}, {5, 50}, ""},
        AuthCase{"PublicKeyAccepted",
                 true,
                 {node::serviceAccept(), node::authFailure({"publickey", "password"}), node::authSuccess()},
                 {5, 50, 50},
                 ""},
        AuthCase{"BannersIgnored",
                 true,
                 {node::banner("welcome"), node::serviceAccept(), node::banner("hi"),
                  node::authFailure({"publickey"}), node::banner("again"), node::authSuccess()},
                 {5, 50, 50},
                 ""},
        AuthCase{"KeyRefused",
                 true,
                 {node::serviceAccept(), node::authFailure({"publickey"}), node::authFailure({"publickey"})},
                 {5, 50, 50},
                 kNotAccepted},
        AuthCase{"PartialSuccessAsksForMore",
                 true,
                 {node::serviceAccept(), node::authFailure({"publickey"}),
                  node::authFailure({"keyboard-interactive"}, true)},
                 {5, 50, 50},
                 kNotAccepted},
        AuthCase{"PublicKeyNotOffered",
                 true,
                 {node::serviceAccept(), node::authFailure({"password", "keyboard-interactive"})},
                 {5, 50},
                 kNotAccepted},
        AuthCase{
            "NoKey", false, {node::serviceAccept(), node::authFailure({"publickey"})}, {5, 50}, kNotAccepted},
        AuthCase{"ServiceRefused",
                 true,
                 {node::serviceAccept("ssh-other")},
                 {5},
                 "ssh: authentication failed: the node did not accept the ssh-userauth service"},
        AuthCase{"UnknownMessagesAreAnsweredAndItGoesOn",
                 true,
                 {node::serviceAccept(), Bytes{200}, node::authFailure({"publickey"}), Bytes{61, 1},
                  node::authSuccess()},
                 {5, 50, RecordingSink::kUnimplemented, 50, RecordingSink::kUnimplemented},
                 ""},
        AuthCase{"ChannelOpenDuringAuthentication",
                 true,
                 {node::serviceAccept(), node::openForwarded(1)},
                 {5, 50},
                 "ssh: authentication failed: unexpected message 90 from the node"},
        AuthCase{"MalformedFailure",
                 true,
                 {node::serviceAccept(), Bytes{service::kUserauthFailure, 0, 0}},
                 {5, 50},
                 "ssh: authentication failed: malformed failure"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(AuthFlow, BannerFloodEndsIt) {
  RecordingSink sink;
  Protocol protocol(with([](ProtocolSettings& s) { s.user = "root"; }), sink);
  protocol.start(Bytes{1}, {});
  common::Error err;
  for (int i = 0; i < 100 && !err; ++i) err = protocol.handle(node::banner("spam"), Protocol::Clock::now());
  EXPECT_EQ(err.text(), "ssh: authentication failed: more than 32 banners");
}

TEST(AuthFlow, PublicKeyRequestIsSignedOverTheSessionIdentifier) {
  RecordingSink sink;
  auto key = std::make_shared<FakeKey>();
  Protocol protocol(with([&](ProtocolSettings& s) {
                      s.user = "lab";
                      s.key = key;
                    }),
                    sink);
  const Bytes sessionId{0xaa, 0xbb};
  protocol.start(sessionId, {"rsa-sha2-512", "ssh-ed25519"});
  ASSERT_FALSE(protocol.handle(node::serviceAccept(), Protocol::Clock::now()));
  ASSERT_FALSE(protocol.handle(node::authFailure({"publickey"}), Protocol::Clock::now()));
  const std::vector<Bytes> sent = sink.take();
  ASSERT_EQ(sent.size(), 3u);

  FieldReader none(ByteView(sent[1]).subspan(1));
  EXPECT_EQ(none.text(), "lab");
  EXPECT_EQ(none.text(), "ssh-connection");
  EXPECT_EQ(none.text(), "none");
  EXPECT_TRUE(none.atEnd());

  FieldReader r(ByteView(sent[2]).subspan(1));
  EXPECT_EQ(r.text(), "lab");
  EXPECT_EQ(r.text(), "ssh-connection");
  EXPECT_EQ(r.text(), "publickey");
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.text(), "rsa-sha2-512");  // as the node's server-sig-algs allow
  EXPECT_EQ(r.text(), "blob");
  const std::size_t signedPart = sent[2].size() - r.remaining();
  EXPECT_EQ(r.text(), "signed:rsa-sha2-512:" + std::to_string(4 + 2 + signedPart));
  EXPECT_TRUE(r.atEnd());
  // string session identifier, then the request up to its signature (RFC 4252 section 7).
  Bytes expected{0, 0, 0, 2, 0xaa, 0xbb};
  expected.insert(expected.end(), sent[2].begin(), sent[2].begin() + static_cast<std::ptrdiff_t>(signedPart));
  EXPECT_EQ(key->signedData, expected);
}

}  // namespace
}  // namespace ssh::testing
