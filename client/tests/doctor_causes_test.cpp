// The doctor's cause lines from what it observed: scheme parsing of Proxy-Authenticate values and
// when a 407 is blamed on an unused scheme.
#include "doctor_causes.h"

#include <gtest/gtest.h>

namespace client {
namespace {

using Schemes = std::vector<std::string>;

TEST(DoctorCausesTest, OfferedSchemesFromProxyAuthenticateValues) {
  struct Case {
    Schemes values, expected;
  };
  const Case cases[] = {
      {{"Negotiate", "NTLM"}, {"Negotiate", "NTLM"}},
      {{"Basic realm=\"corp\""}, {"Basic"}},
      // Several challenges in one value, a quoted comma, parameters, a token68 and a repeat.
      {{"Basic realm=\"corp, eu\", charset=\"UTF-8\", Negotiate", "NTLM TlRMTVNTUAACAAAA==", "negotiate"},
       {"Basic", "Negotiate", "NTLM"}},
      {{"", " , "}, {}},
      {{"Evil\x1b[31m realm=x"}, {"Evil\\x1b[31m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(offeredSchemes(c.values), c.expected) << c.values.front();
}

TEST(DoctorCausesTest, UnusedSchemesCause) {
  const auto negotiateNtlm = unusedSchemesCause({"Negotiate", "NTLM"}, {});
  ASSERT_TRUE(negotiateNtlm);
  EXPECT_EQ(
      *negotiateNtlm,
      "Cause: the outgoing proxy requires authentication (407) and offers Negotiate, NTLM, which the client "
      "was "
      "not told to use. Run again with --outgoingproxyauth negotiate (Kerberos: after kinit), or "
      "--outgoingproxyauth ntlm with --outgoingproxyuser 'DOMAIN\\user' and DAROROD_OUTGOING_PROXY_PASSWORD");

  // The client answers Basic already (in any letter case): the credentials failed, not the scheme.
  EXPECT_FALSE(unusedSchemesCause({"Negotiate", "BASIC"}, {"Basic"}));
  EXPECT_FALSE(unusedSchemesCause({}, {}));

  const auto basicOnly = unusedSchemesCause({"Basic"}, {});
  ASSERT_TRUE(basicOnly);
  EXPECT_NE(basicOnly->find("--outgoingproxyauth basic with --outgoingproxyuser"), std::string::npos);

  const auto unsupported = unusedSchemesCause({"Digest"}, {"Basic"});
  ASSERT_TRUE(unsupported);
  EXPECT_NE(unsupported->find("offers Digest, which"), std::string::npos);
  EXPECT_NE(unsupported->find("None of these schemes is supported"), std::string::npos);
}

TEST(DoctorCausesTest, UrlHost) {
  EXPECT_EQ(urlHost("https://mycloud.darorod.example"), "mycloud.darorod.example");
  EXPECT_EQ(urlHost("https://localhost:8443/v3/x"), "localhost");
  EXPECT_EQ(urlHost("https://[::1]:8443"), "::1");
}

}  // namespace
}  // namespace client
