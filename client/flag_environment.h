#pragma once
// Every visible flag of every command can also be set from the environment. The variable is
// derived from the flag's long name, so a new flag gets one without further work.
#include <string>
#include <string_view>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace client {

// Flags whose value is a secret. Their variables kept the names they always had; a config file
// that holds one must be private to its owner.
struct SecretFlag {
  std::string_view longName;
  std::string_view variable;
};
inline constexpr SecretFlag kSecretFlags[] = {
    {"securitytoken", "DAROROD_SECURITY_TOKEN"},
    {"outgoingproxypass", "DAROROD_OUTGOING_PROXY_PASSWORD"},
};
bool isSecretFlag(std::string_view longName);

// "DAROROD_" and the long name in upper case with '-' as '_', or the secret's own variable.
std::string environmentVariableOf(std::string_view longName);

// The name a flag's variable had before every flag had one; still read when the new one is unset.
std::string_view olderEnvironmentVariableOf(std::string_view longName);

// The long name the flag is known by in variables and config files: its first long name that is
// not a "--no-" form. Empty for a positional, a flag with short names only, the help flag and
// internal (hidden) options.
std::string settingNameOf(const CLI::App* cmd, const CLI::Option* opt);

// A flag that takes no value (CLI11 expects no argument after it).
bool isSwitch(const CLI::Option* opt);

// The variable that sets `opt` of `cmd`, as the help shows it; empty when there is none.
std::string environmentVariableOf(const CLI::App* cmd, const CLI::Option* opt);

// Lets every flag of `cmd` read its variable. Called once `cmd` is the command being parsed, so
// that the variables reach that command's flags only.
void readFlagsFromEnvironment(CLI::App* cmd);

}  // namespace client
