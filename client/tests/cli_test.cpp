#include <gtest/gtest.h>

#include <cstdlib>

#include "client/cli.h"
#include "client/config.h"

using namespace client;

namespace {
ParseOutcome parse(std::vector<std::string> args) {
  resetConfig();
  args.insert(args.begin(), "/usr/bin/darorod");
  return parseCommandLine(args);
}
}  // namespace

TEST(CommandTable, StartFlagsFillTheirVariables) {
  auto out = parse({"start", "-c", "https://acme.lab", "--securitytoken=tok", "-f", "-l", "-v", "--no-skiptests",
                    "--logfile", "/tmp/x.log", "-d", "-p", "--bridgeproxyip", "10.0.0.1", "--bridgeproxyport",
                    "3128", "--outgoingproxyip", "::1", "--outgoingproxyport", "8080", "--outgoingproxyuser", "u",
                    "--outgoingproxypass", "p", "-B", "bad.com", "-C", "451", "-D", "good.com", "--uid=abc"});
  ASSERT_FALSE(out.exit) << out.stderrText;
  EXPECT_EQ(out.command, Command::Start);
  EXPECT_EQ(cloudUrl, "https://acme.lab");
  EXPECT_EQ(securityToken, "tok");
  EXPECT_TRUE(foreground);
  EXPECT_TRUE(logProxy);
  EXPECT_TRUE(verbose);
  EXPECT_FALSE(skipConnectivity);
  EXPECT_EQ(logPath, "/tmp/x.log");
  EXPECT_TRUE(disableProxyDetect);
  EXPECT_TRUE(disablePacProxy);
  EXPECT_EQ(bridgeProxyIp, "10.0.0.1");
  EXPECT_EQ(bridgeProxyPort, "3128");
  EXPECT_EQ(outgoingProxyIp, "::1");
  EXPECT_EQ(outgoingProxyPort, "8080");
  EXPECT_EQ(outgoingProxyUsername, "u");
  EXPECT_EQ(outgoingProxyPassword, "p");
  EXPECT_EQ(blockedDomains, "bad.com");
  EXPECT_EQ(bdStatusCode, 451);
  EXPECT_EQ(directDomains, "good.com");
  EXPECT_EQ(uid, "abc");
}

TEST(CommandTable, DefaultsOfStart) {
  auto out = parse({"start", "-c", "acme", "-s", "tok"});
  ASSERT_FALSE(out.exit);
  EXPECT_FALSE(foreground);
  EXPECT_TRUE(skipConnectivity);  // probes run only with --no-skiptests
  EXPECT_EQ(bdStatusCode, 403);
  EXPECT_EQ(backgroundInfo, "");
}

TEST(CommandTable, SwitchesAndIntegers) {
  struct Case {
    std::vector<std::string> args;
    bool foreground;
    bool skip;
    int64_t code;
  };
  const Case cases[] = {
      {{"--foreground"}, true, true, 403},
      {{"--foreground", "--no-foreground"}, false, true, 403},
      {{"-t"}, false, true, 403},
      {{"--no-skiptests"}, false, false, 403},
      {{"--bdstatuscode", "010"}, false, true, 8},  // base prefixes are honoured
      {{"--bdstatuscode=0x1F"}, false, true, 31},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"start", "-c", "x", "-s", "y"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = parse(args);
    ASSERT_FALSE(out.exit) << out.stderrText;
    EXPECT_EQ(foreground, c.foreground);
    EXPECT_EQ(skipConnectivity, c.skip);
    EXPECT_EQ(bdStatusCode, c.code);
  }
}

TEST(CommandTable, StopAndDoctorHaveTheirOwnVariables) {
  auto stop = parse({"stop", "-v", "-d"});
  ASSERT_FALSE(stop.exit) << stop.stderrText;
  EXPECT_EQ(stop.command, Command::Stop);
  EXPECT_TRUE(stopVerbose);
  EXPECT_TRUE(stopDisableProxyDetect);
  EXPECT_FALSE(verbose);

  auto doctor = parse({"doctor", "-c", "acme", "-s", "tok", "-v", "--outgoingproxyip", "1.2.3.4",
                       "--outgoingproxyport", "3128", "--outgoingproxyuser", "u", "--outgoingproxypass", "p"});
  ASSERT_FALSE(doctor.exit) << doctor.stderrText;
  EXPECT_EQ(doctor.command, Command::Doctor);
  EXPECT_EQ(doctorCloudUrl, "acme");
  EXPECT_EQ(doctorSecurityToken, "tok");
  EXPECT_TRUE(doctorVerbose);
  EXPECT_EQ(doctorOutgoingProxyIp, "1.2.3.4");
  EXPECT_EQ(doctorOutgoingProxyPort, "3128");
  EXPECT_EQ(doctorOutgoingProxyUsername, "u");
  EXPECT_EQ(doctorOutgoingProxyPassword, "p");
  EXPECT_EQ(outgoingProxyIp, "");  // start's variables keep their defaults
  EXPECT_EQ(cloudUrl, "");
}

TEST(CommandTable, ParseErrorsNameTheProgramAndSuggestHelp) {
  const std::vector<std::vector<std::string>> bad = {
      {"start"},                                   // required flags missing
      {"start", "-s", "tok"},                      // cloud missing
      {"doctor", "-c", "x"},                       // token missing
      {"start", "-c", "x", "-s", "y", "--nope"},   // unknown flag
      {"start", "-c", "x", "-s", "y", "-C", "abc"},  // not an integer
      {"launch"},                                  // unknown command
      {},                                          // no command
      {"stop", "--cloudurl", "x"},                 // flag of another command
  };
  for (const auto& args : bad) {
    auto out = parse(args);
    EXPECT_TRUE(out.exit);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stderrText.rfind("darorod: error: ", 0), 0u) << out.stderrText;
    EXPECT_NE(out.stderrText.find(", try --help\n"), std::string::npos) << out.stderrText;
  }
}

TEST(CommandTable, VersionAndHelpExitWithZero) {
  auto version = parse({"--version"});
  EXPECT_TRUE(version.exit);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.stderrText, "2.0.26\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"help"}, {"help", "start"}, {"start", "--help"}}) {
    auto help = parse(args);
    EXPECT_TRUE(help.exit);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.stderrText.find("start"), std::string::npos);
  }
  const std::string usage = usageText("darorod");
  EXPECT_NE(usage.find("Quentra Darorod, Version 2.0.26"), std::string::npos);
  // Commands are listed in declaration order; hidden flags stay hidden.
  EXPECT_LT(usage.find("Start Quentra Darorod session"), usage.find("Terminates existing Quentra Darorod sessions"));
  EXPECT_LT(usage.find("Terminates existing"), usage.find("Run connectivity tests"));
  auto startHelp = parse({"help", "start"}).stderrText;
  EXPECT_EQ(startHelp.find("backgroundinfo"), std::string::npos);
  EXPECT_EQ(startHelp.find("--uid"), std::string::npos);
  EXPECT_NE(startHelp.find("Cloud url, for example: "), std::string::npos);
}

TEST(CommandTable, BackgroundInfoAndTokenMayComeFromTheEnvironment) {
  ::setenv("BACKGROUNDINFO", "e30=", 1);
  ::setenv("DAROROD_SECURITY_TOKEN", "from-env", 1);
  auto out = parse({"start", "-c", "acme"});
  ::unsetenv("BACKGROUNDINFO");
  ::unsetenv("DAROROD_SECURITY_TOKEN");
  ASSERT_FALSE(out.exit) << out.stderrText;
  EXPECT_EQ(backgroundInfo, "e30=");
  EXPECT_EQ(securityToken, "from-env");
}

TEST(CommandTable, ProxyAuthSchemeFromFlagOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // DAROROD_OUTGOING_PROXY_AUTH, nullptr: unset
    bool ok;
    std::string want;  // the parsed command's variable
  };
  const Case cases[] = {
      {{"start", "-c", "x", "-s", "y"}, nullptr, true, ""},  // unset: Basic, today's behaviour
      {{"start", "-c", "x", "-s", "y", "--outgoingproxyauth", "negotiate"}, nullptr, true, "negotiate"},
      {{"start", "-c", "x", "-s", "y"}, "ntlm", true, "ntlm"},
      {{"start", "-c", "x", "-s", "y", "--outgoingproxyauth=any"}, "ntlm", true, "any"},  // the flag wins
      {{"doctor", "-c", "x", "-s", "y", "--outgoingproxyauth", "NTLM"}, nullptr, true, "NTLM"},
      {{"doctor", "-c", "x", "-s", "y"}, "basic", true, "basic"},
      {{"start", "-c", "x", "-s", "y", "--outgoingproxyauth", "digest"}, nullptr, false, ""},
      {{"doctor", "-c", "x", "-s", "y"}, "kerberos", false, ""},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("DAROROD_OUTGOING_PROXY_AUTH", c.env, 1);
    } else {
      ::unsetenv("DAROROD_OUTGOING_PROXY_AUTH");
    }
    auto out = parse(c.args);
    ::unsetenv("DAROROD_OUTGOING_PROXY_AUTH");
    if (!c.ok) {
      EXPECT_TRUE(out.exit);
      EXPECT_EQ(out.status, 1);
      EXPECT_NE(out.stderrText.find("unknown proxy authentication scheme"), std::string::npos)
          << out.stderrText;
      EXPECT_NE(out.stderrText.find("use basic, negotiate, ntlm or any"), std::string::npos)
          << out.stderrText;
      continue;
    }
    ASSERT_FALSE(out.exit) << out.stderrText;
    EXPECT_EQ(out.command == Command::Start ? outgoingProxyAuth : doctorOutgoingProxyAuth, c.want);
  }
}
