#include <gtest/gtest.h>

#include "background.h"

using namespace client;

TEST(BackgroundHandoff, SecretFlagValuesAreMaskedInTheCopysArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"./darorod", "start", "-c", "acme", "-s", "TOKEN", "-v"},
       {"./darorod", "start", "-c", "acme", "-s", "********", "-v", "--uid=U"}},
      {{"darorod", "start", "--securitytoken", "TOKEN", "--outgoingproxypass", "PASS", "-c", "x"},
       {"darorod", "start", "--securitytoken", "********", "--outgoingproxypass", "********", "-c", "x",
        "--uid=U"}},
      {{"darorod", "start", "--securitytoken=TOKEN", "--outgoingproxypass=PASS"},
       {"darorod", "start", "--securitytoken=********", "--outgoingproxypass=********", "--uid=U"}},
      {{"darorod", "start", "-sTOKEN", "-c", "x"}, {"darorod", "start", "-s********", "-c", "x", "--uid=U"}},
      // Grouped one-letter flags: the value flag takes the rest of the group or the next argument.
      {{"darorod", "start", "-vs", "TOKEN", "-fvsTOKEN", "-lcs", "-ds=TOKEN"},
       {"darorod", "start", "-vs", "********", "-fvs********", "-lcs", "-ds********", "--uid=U"}},
      // Other values stay exactly as given, the program name included.
      {{"/opt/bin/darorod", "start", "-c", "-s-looking-cloud", "--logfile", "/tmp/l"},
       {"/opt/bin/darorod", "start", "-c", "-s-looking-cloud", "--logfile", "/tmp/l", "--uid=U"}},
      // A flag name given as another flag's value is a value, not a flag.
      {{"darorod", "start", "--logfile", "--securitytoken", "-s", "T"},
       {"darorod", "start", "--logfile", "--securitytoken", "-s", "********", "--uid=U"}},
  };
  for (const auto& c : cases) EXPECT_EQ(backgroundArguments(c.argv, "U"), c.expected);
}

TEST(BackgroundHandoff, EnvironmentCarriesTheHandoffAndNoSecrets) {
  std::string a = "PATH=/usr/bin", b = "BACKGROUNDINFO=stale", c = "DAROROD_SECURITY_TOKEN=TOKEN",
              d = "DAROROD_OUTGOING_PROXY_PASSWORD=PASS", e = "HTTP_PROXY=http://p:3128";
  char* env[] = {a.data(), b.data(), c.data(), d.data(), e.data(), nullptr};
  auto out = backgroundEnvironment(env, "HANDOFF");
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/usr/bin", "DAROROD_SECURITY_TOKEN=********",
                                           "DAROROD_OUTGOING_PROXY_PASSWORD=********",
                                           "HTTP_PROXY=http://p:3128", "BACKGROUNDINFO=HANDOFF"}));
}
