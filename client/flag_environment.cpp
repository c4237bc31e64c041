#include "flag_environment.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace client {
namespace {

// Variables that --outgoingproxyauth and --cacert read before the rule above existed; scripts and
// service files still set them.
struct OlderName {
  std::string_view longName;
  std::string_view variable;
};
constexpr OlderName kOlderNames[] = {
    {"outgoingproxyauth", "DAROROD_OUTGOING_PROXY_AUTH"},
    {"cacert", "DAROROD_CA_FILE"},
};

bool isSet(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  return value && *value;
}

}  // namespace

bool isSecretFlag(std::string_view longName) {
  return std::any_of(std::begin(kSecretFlags), std::end(kSecretFlags),
                     [&](const SecretFlag& s) { return s.longName == longName; });
}

std::string environmentVariableOf(std::string_view longName) {
  for (const auto& secret : kSecretFlags) {
    if (secret.longName == longName) return std::string(secret.variable);
  }
  std::string name = "DAROROD_";
  for (char c : longName)
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string_view olderEnvironmentVariableOf(std::string_view longName) {
  for (const auto& older : kOlderNames) {
    if (older.longName == longName) return older.variable;
  }
  return {};
}

std::string settingNameOf(const CLI::App* cmd, const CLI::Option* opt) {
  // An empty group hides internal options (the handoff to the background copy).
  if (opt->get_positional() || opt->get_group().empty() || opt == cmd->get_help_ptr() ||
      opt == cmd->get_help_all_ptr() || opt == cmd->get_version_ptr())
    return {};
  for (const auto& name : opt->get_lnames()) {
    // The "--no-" spelling of a switch is one of its flag names with a default value of its own.
    if (!opt->check_fname(name)) return name;
  }
  return {};
}

bool isSwitch(const CLI::Option* opt) {
  return opt->get_expected_max() == 0;
}

std::string environmentVariableOf(const CLI::App* cmd, const CLI::Option* opt) {
  if (!opt->get_envname().empty()) return opt->get_envname();
  const std::string name = settingNameOf(cmd, opt);
  return name.empty() ? std::string() : environmentVariableOf(name);
}

void readFlagsFromEnvironment(CLI::App* cmd) {
  for (CLI::Option* opt : cmd->get_options()) {
    if (!opt->get_envname().empty()) continue;  // declared with a variable of its own
    const std::string name = settingNameOf(cmd, opt);
    if (name.empty()) continue;
    std::string variable = environmentVariableOf(name);
    if (std::string_view older = olderEnvironmentVariableOf(name);
        !older.empty() && !isSet(variable) && isSet(older))
      variable = std::string(older);
    opt->envname(variable);
  }
}

}  // namespace client
