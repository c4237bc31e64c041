// The config file and the environment as sources of flags: precedence against the command line,
// the errors a file can cause, and the shipped example.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "client/cli.h"
#include "client/config.h"
#include "config_file.h"

using namespace client;

namespace {

ParseOutcome parse(std::vector<std::string> args) {
  resetConfig();
  args.insert(args.begin(), "/usr/bin/darorod");
  return parseCommandLine(args);
}

// Sets variables for one scope, and unsets them again after it.
class Environment {
 public:
  explicit Environment(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ + "/config" + std::to_string(++count_) + ".yaml";
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_ = [] {
    std::string d = (std::filesystem::temp_directory_path() / "darorod-config-XXXXXX").string();
    return std::string(::mkdtemp(d.data()));
  }();
  int count_ = 0;
};

TEST_F(ConfigFileTest, CommandLineBeatsEnvironmentBeatsFileBeatsDefault) {
  // One flag of each kind: text, integer, switch (with its --no- form), comma list.
  const std::string file = write(
      "cloudurl: from-file\n"
      "securitytoken: file-token\n"
      "tunnel-idle-timeout: 60\n"
      "foreground: true\n"
      "skiptests: false\n"
      "blockeddomains: [a.example, b.example]\n");
  struct Case {
    std::string what;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> env;
    bool withFile;
    std::string cloud, token, blocked;
    int64_t idle;
    bool foreground, skip;
  };
  const Case cases[] = {
      {"defaults", {"-c", "x", "-s", "y"}, {}, false, "x", "y", "", 3600, false, true},
      {"file", {}, {}, true, "from-file", "file-token", "a.example,b.example", 60, true, false},
      {"environment over file",
       {},
       {{"DAROROD_CLOUDURL", "from-env"},
        {"DAROROD_SECURITY_TOKEN", "env-token"},
        {"DAROROD_TUNNEL_IDLE_TIMEOUT", "0x10"},
        {"DAROROD_FOREGROUND", "false"},
        {"DAROROD_SKIPTESTS", "true"},
        {"DAROROD_BLOCKEDDOMAINS", "env.example"}},
       true,
       "from-env",
       "env-token",
       "env.example",
       16,
       false,
       true},
      {"command line over environment and file",
       {"-c", "cli", "--securitytoken=cli-token", "--tunnel-idle-timeout", "5", "--no-foreground", "-t", "-B",
        "cli.example"},
       {{"DAROROD_CLOUDURL", "from-env"},
        {"DAROROD_TUNNEL_IDLE_TIMEOUT", "7"},
        {"DAROROD_FOREGROUND", "true"},
        {"DAROROD_SKIPTESTS", "false"},
        {"DAROROD_BLOCKEDDOMAINS", "env.example"}},
       true,
       "cli",
       "cli-token",
       "cli.example",
       5,
       false,
       true},
      {"environment alone",
       {},
       {{"DAROROD_CLOUDURL", "e"}, {"DAROROD_SECURITY_TOKEN", "t"}, {"DAROROD_FOREGROUND", "1"}},
       false,
       "e",
       "t",
       "",
       3600,
       true,
       true},
      {"the file given by its variable",
       {},
       {{"DAROROD_CONFIG", file}},
       false,
       "from-file",
       "file-token",
       "a.example,b.example",
       60,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Environment env(c.env);
    std::vector<std::string> args{"start"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (c.withFile) args.insert(args.end(), {"--config", file});
    auto out = parse(args);
    ASSERT_FALSE(out.exit) << out.stderrText;
    EXPECT_EQ(cloudUrl, c.cloud);
    EXPECT_EQ(securityToken, c.token);
    EXPECT_EQ(blockedDomains, c.blocked);
    EXPECT_EQ(tunnelIdleTimeout, c.idle);
    EXPECT_EQ(foreground, c.foreground);
    EXPECT_EQ(skipConnectivity, c.skip);
  }
}

TEST_F(ConfigFileTest, OneFileServesStartAndDoctor) {
  const std::string file = write(
      "cloudurl: acme\nsecuritytoken: tok\nverbose: yes\nforeground: on\noutgoingproxyip: 10.0.0.8\n"
      "outgoingproxyport: 3128\n");
  auto doctor = parse({"doctor", "--config", file});
  ASSERT_FALSE(doctor.exit) << doctor.stderrText;
  EXPECT_EQ(doctorCloudUrl, "acme");
  EXPECT_EQ(doctorSecurityToken, "tok");
  EXPECT_TRUE(doctorVerbose);
  EXPECT_EQ(doctorOutgoingProxyIp, "10.0.0.8");
  EXPECT_FALSE(foreground);  // a key of start only, left for start
  auto start = parse({"start", "--config", file});
  ASSERT_FALSE(start.exit) << start.stderrText;
  EXPECT_TRUE(foreground);
  EXPECT_TRUE(verbose);
  EXPECT_FALSE(doctorVerbose);
}

TEST_F(ConfigFileTest, VariablesReachTheParsedCommandOnly) {
  Environment env({{"DAROROD_VERBOSE", "true"}, {"DAROROD_JSON", "true"}});
  auto out = parse({"start", "-c", "x", "-s", "y"});
  ASSERT_FALSE(out.exit) << out.stderrText;
  EXPECT_TRUE(verbose);
  EXPECT_FALSE(doctorVerbose);  // else a start would log verbosely in the user's process
  EXPECT_FALSE(stopVerbose);
}

TEST_F(ConfigFileTest, OlderVariableNamesStillWorkAndTheNewOnesWin) {
  {
    Environment env({{"DAROROD_OUTGOING_PROXY_AUTH", "ntlm"}, {"DAROROD_CA_FILE", "/old.pem"}});
    ASSERT_FALSE(parse({"start", "-c", "x", "-s", "y"}).exit);
    EXPECT_EQ(outgoingProxyAuth, "ntlm");
    EXPECT_EQ(caFile, "/old.pem");
  }
  Environment env({{"DAROROD_OUTGOING_PROXY_AUTH", "ntlm"},
                   {"DAROROD_OUTGOINGPROXYAUTH", "any"},
                   {"DAROROD_CA_FILE", "/old.pem"},
                   {"DAROROD_CACERT", "/new.pem"}});
  ASSERT_FALSE(parse({"doctor", "-c", "x", "-s", "y"}).exit);
  EXPECT_EQ(doctorOutgoingProxyAuth, "any");
  EXPECT_EQ(doctorCaFile, "/new.pem");
}

TEST_F(ConfigFileTest, MistakesAreUsageErrorsNamingTheLineAndKey) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string wanted;  // in the error text, after the file's name
  };
  const Case cases[] = {
      {"cloudurl: x\n\nclouduri: y\n", 0600, ", line 3: unknown key 'clouduri'"},
      {"cloudurl: x\ntunnel-idle-timeout: soon\n", 0600, ", line 2: bad value for 'tunnel-idle-timeout'"},
      {"tunnel-idle-timeout: 99999999999\n", 0600, ", line 1: bad value for 'tunnel-idle-timeout'"},
      {"outgoingproxyauth: digest\n", 0600, ", line 1: bad value for 'outgoingproxyauth'"},
      {"foreground: maybe\n", 0600, ", line 1: 'foreground' is a switch: give true or false"},
      {"foreground: 'yes'\n", 0600, ", line 1: 'foreground' is a switch: give true or false"},
      {"cloudurl: [a, b]\n", 0600, ", line 1: 'cloudurl' takes one value, not a list"},
      {"cloudurl:\n  name: a\n", 0600, ", line 1: 'cloudurl' takes a value, not a map"},
      {"cloudurl:\n", 0600, ", line 1: 'cloudurl' has no value"},
      {"blockeddomains:\n  - a\n  - [b]\n", 0600,
       ", line 3: the list of 'blockeddomains' may hold plain values only"},
      {"cloudurl: a\ncloudurl: b\n", 0600, ", line 2: 'cloudurl' again (first on line 1)"},
      {"- cloudurl\n", 0600, ", line 1: the file must be a map of option names to values"},
      {"cloudurl: [a\n", 0600, ", line 2: not valid YAML: "},
      {"uid: abc\n", 0600, ", line 1: unknown key 'uid'"},  // internal flags are not settings
      {"no-foreground: true\n", 0600, ", line 1: unknown key 'no-foreground'"},
      {"config: other.yaml\n", 0600, ", line 1: a config file cannot name another one"},
      {"cloudurl: x\nsecuritytoken: hunter2-secret\n", 0644,
       ", line 2: 'securitytoken' is a secret, but the file's mode 0644 lets others read it"},
      {"outgoingproxypass: hunter2-secret\n", 0640,
       ", line 1: 'outgoingproxypass' is a secret, but the file's mode 0640"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = write(c.text, c.mode);
    auto out = parse({"start", "-c", "x", "-s", "y", "--config", file});
    EXPECT_TRUE(out.exit);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stderrText.rfind("darorod: error: " + file, 0), 0u) << out.stderrText;
    EXPECT_NE(out.stderrText.find(file + c.wanted), std::string::npos) << out.stderrText;
    EXPECT_EQ(out.stderrText.find("hunter2"), std::string::npos) << out.stderrText;
  }
  // A private file may hold the secrets; a looser one without secrets is fine too.
  EXPECT_FALSE(parse({"start", "--config", write("cloudurl: x\nsecuritytoken: t\n", 0600)}).exit);
  EXPECT_FALSE(parse({"start", "-s", "t", "--config", write("cloudurl: x\n", 0644)}).exit);
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadIsAUsageError) {
  for (const std::string& path : {dir_ + "/missing.yaml", dir_}) {
    auto out = parse({"start", "-c", "x", "-s", "y", "--config", path});
    EXPECT_TRUE(out.exit);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.stderrText.rfind("darorod: error: can't read the config file " + path + ": ", 0), 0u)
        << out.stderrText;
  }
  const std::string big = write(std::string(kMaxConfigFileBytes, '#') + "\n");
  EXPECT_NE(parse({"start", "--config", big}).stderrText.find("larger than"), std::string::npos);
}

TEST_F(ConfigFileTest, HelpIsShownWhateverTheFileHolds) {
  auto out = parse({"start", "--config", dir_ + "/missing.yaml", "--help"});
  EXPECT_TRUE(out.exit);
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.stderrText.find("--config <file>"), std::string::npos);
}

// The example that ships in the package parses, and so does every option it shows commented out.
TEST_F(ConfigFileTest, TheShippedExampleParses) {
  std::ifstream in(std::string(DAROROD_SOURCE_DIR) + "/packaging/darorod.yaml");
  ASSERT_TRUE(in) << "packaging/darorod.yaml";
  std::stringstream text;
  text << in.rdbuf();
  auto asShipped = parse({"start", "-s", "t", "--config", write(text.str(), 0644)});
  ASSERT_FALSE(asShipped.exit) << asShipped.stderrText;
  EXPECT_EQ(cloudUrl, "mycloud");

  const std::string uncommented =
      std::regex_replace(text.str(), std::regex("^#([a-z-]+:)", std::regex::multiline), "$1");
  ASSERT_NE(uncommented, text.str());
  auto all = parse({"start", "--config", write(uncommented, 0600)});
  ASSERT_FALSE(all.exit) << all.stderrText;
  EXPECT_FALSE(securityToken.empty());
  auto doctor = parse({"doctor", "--config", write(uncommented, 0600)});
  ASSERT_FALSE(doctor.exit) << doctor.stderrText;
}

TEST(Help, ReadsAsPeopleExpect) {
  resetConfig();
  const std::string help = parseCommandLine({"darorod", "help", "start"}).stderrText;
  const std::regex foreground(
      R"(\n  -f, --\[no-\]foreground +Run in foreground mode \(default: off\) \[env: DAROROD_FOREGROUND\]\n)");
  EXPECT_TRUE(std::regex_search(help, foreground)) << help;
  EXPECT_TRUE(std::regex_search(
      help, std::regex(R"(\n  -t, --\[no-\]skiptests +Skip connectivity tests \(default: on\))")))
      << help;
  EXPECT_TRUE(std::regex_search(help, std::regex(R"(\n      --logfile <full path> +Log file)"))) << help;
  EXPECT_NE(help.find("(required) [env: DAROROD_CLOUDURL]"), std::string::npos) << help;
  EXPECT_NE(help.find("[env: DAROROD_SECURITY_TOKEN]"), std::string::npos) << help;
  // Groups in their order, ending with what belongs to none.
  size_t at = 0;
  for (const char* group :
       {"\nSession options:\n", "\nOutgoing proxy options:\n", "\nLocal proxy options:\n",
        "\nLogging options:\n", "\nMonitoring options:\n", "\nOther options:\n  -h, --help"}) {
    size_t next = help.find(group, at);
    ASSERT_NE(next, std::string::npos) << group << " in\n" << help;
    at = next;
  }
  // No line is wider than the terminal the help is laid out for.
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;

  // Options that belong to no group, alone, are just the options.
  const std::string top = usageText("darorod");
  EXPECT_NE(top.find("\nOptions:\n      --version "), std::string::npos) << top;
  EXPECT_EQ(top.find("Other options"), std::string::npos) << top;
}

}  // namespace
