#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>

#include "background.h"
#include "client/cli.h"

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
      // The copy reads the same config file, whatever its name looks like.
      {{"darorod", "start", "--config", "-sfile.yaml", "-s", "T"},
       {"darorod", "start", "--config", "-sfile.yaml", "-s", "********", "--uid=U"}},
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

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(BackgroundHandoff, ADescriptorCarriesTheWholeTextOnceAndWithinTheLimit) {
  // Larger than a pipe's or a single write's buffer, with every base64 character in it.
  std::string text;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  while (text.size() < 3 * 1024 * 1024) text += alphabet;
  auto file = handoffFile(text);
  ASSERT_TRUE(file) << file.error().message();
  // Close-on-exec here; sealed, so nobody can change what the copy reads.
  EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_LT(::write(file->get(), "x", 1), 0);
  const int fd = file->release();
  const std::string marker = descriptorMarker(fd);
  EXPECT_TRUE(isDescriptorMarker(marker));
  auto read = handoffText(marker);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(*read == text);
  EXPECT_FALSE(isOpen(fd));
  // The variable's own text passes as it is.
  EXPECT_EQ(*handoffText("SGVsbG8="), "SGVsbG8=");

  const std::string tooLarge(maxHandoffBytes() + 1, 'A');
  auto refused = handoffFile(tooLarge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("more than the"), std::string::npos);
  // A file of the same size made elsewhere is refused by the reader, and closed all the same.
  netUtils::UniqueFd other(::memfd_create("other", MFD_CLOEXEC));
  ASSERT_TRUE(other);
  ASSERT_EQ(::ftruncate(other.get(), static_cast<off_t>(tooLarge.size())), 0);
  const int otherFd = other.release();
  auto big = handoffText(descriptorMarker(otherFd));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("more than the"), std::string::npos);
  EXPECT_FALSE(isOpen(otherFd));
}

// The copy's argument walker keeps its own list of the flags that take a value: every such flag of
// `start` must be on it, or a value that looks like a secret flag ("-sX") would be masked, and a
// secret given after it would be left in the clear.
TEST(BackgroundHandoff, EveryValueFlagOfStartIsKnownToTheArgumentWalker) {
  const ParseOutcome help = parseCommandLine({"darorod", "start", "--help"});
  ASSERT_TRUE(help.exit);
  const std::regex valueFlag(R"((--[a-z][a-z-]*) <)");
  int seen = 0;
  for (std::sregex_iterator it(help.stderrText.begin(), help.stderrText.end(), valueFlag), end; it != end;
       ++it) {
    const std::string flag = (*it)[1];
    if (flag == "--securitytoken" || flag == "--outgoingproxypass") continue;
    ++seen;
    EXPECT_EQ(backgroundArguments({"darorod", "start", flag, "-sX", "-s", "T"}, "U"),
              (std::vector<std::string>{"darorod", "start", flag, "-sX", "-s", "********", "--uid=U"}))
        << flag;
  }
  EXPECT_GT(seen, 10) << help.stderrText;
}
