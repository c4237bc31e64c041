#include "background.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

namespace client {
namespace {

// Flags that take a value, in their long and short spellings; `secret` marks those whose value
// must never appear on a command line.
struct ValueFlag {
  std::string_view longName;
  std::string_view shortName;  // empty when the flag has none
  bool secret;
};
constexpr ValueFlag kValueFlags[] = {
    {"--securitytoken", "-s", true},
    {"--outgoingproxypass", "", true},
    {"--backgroundinfo", "", true},
    {"--uid", "", false},
    {"--cloudurl", "-c", false},
    {"--logfile", "", false},
    {"--bridgeproxyip", "", false},
    {"--bridgeproxyport", "", false},
    {"--outgoingproxyip", "", false},
    {"--outgoingproxyport", "", false},
    {"--outgoingproxyuser", "", false},
    {"--blockeddomains", "-B", false},
    {"--bdstatuscode", "-C", false},
    {"--directdomains", "-D", false},
    {"--api-address", "", false},
    {"--ready-file", "", false},
    {"--cacert", "", false},
    {"--outgoingproxyauth", "", false},
};
constexpr std::string_view kSecretVariables[] = {"DAROROD_SECURITY_TOKEN", "DAROROD_OUTGOING_PROXY_PASSWORD"};
// The one-letter switches of every command. The parser takes them grouped ("-fvs TOKEN",
// "-vsTOKEN"): the first letter of a group that names a value flag takes the rest of the group, or
// the next argument, as its value.
constexpr std::string_view kShortSwitches = "flvtdph";

// How one argument carries a flag value: not at all, in the next argument, or inside itself from
// `valueOffset` on.
struct ValueSpot {
  const ValueFlag* flag = nullptr;
  size_t valueOffset = std::string::npos;  // npos: the value is the next argument
};

const ValueFlag* shortValueFlag(char letter) {
  for (const auto& flag : kValueFlags) {
    if (flag.shortName.size() == 2 && flag.shortName[1] == letter) return &flag;
  }
  return nullptr;
}

ValueSpot classify(std::string_view arg) {
  if (arg.size() > 2 && arg.substr(0, 2) == "--") {
    for (const auto& flag : kValueFlags) {
      if (arg == flag.longName) return {&flag, std::string::npos};
      if (arg.size() > flag.longName.size() && arg.substr(0, flag.longName.size()) == flag.longName &&
          arg[flag.longName.size()] == '=')
        return {&flag, flag.longName.size() + 1};
    }
    return {};
  }
  if (arg.size() < 2 || arg[0] != '-') return {};
  for (size_t i = 1; i < arg.size(); ++i) {
    if (const ValueFlag* flag = shortValueFlag(arg[i]))
      return {flag, i + 1 == arg.size() ? std::string::npos : i + 1};
    if (kShortSwitches.find(arg[i]) == std::string_view::npos) return {};
  }
  return {};
}

// Calls `onSecret(index, offset)` for every secret value in argv (offset 0: the whole argument).
template <typename F>
void forEachSecretValue(size_t argc, const std::function<std::string_view(size_t)>& at, F onSecret) {
  for (size_t i = 1; i < argc; ++i) {
    ValueSpot spot = classify(at(i));
    if (!spot.flag) continue;
    if (spot.valueOffset == std::string::npos) {
      if (i + 1 >= argc) break;
      ++i;  // the next argument is this flag's value, whatever it looks like
      if (spot.flag->secret) onSecret(i, 0);
    } else if (spot.flag->secret) {
      onSecret(i, spot.valueOffset);
    }
  }
}

bool isSecretVariable(std::string_view entry, std::string_view& name) {
  for (auto v : kSecretVariables) {
    if (entry.size() > v.size() && entry.substr(0, v.size()) == v && entry[v.size()] == '=') {
      name = v;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> backgroundArguments(const std::vector<std::string>& argv, const std::string& uid) {
  std::vector<std::string> out = argv;
  forEachSecretValue(
      argv.size(), [&](size_t i) { return std::string_view(argv[i]); },
      [&](size_t i, size_t offset) { out[i] = out[i].substr(0, offset) + std::string(kSecretMask); });
  out.push_back("--uid=" + uid);
  return out;
}

std::vector<std::string> backgroundEnvironment(char** env, const std::string& handoff) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, 15) == "BACKGROUNDINFO=") continue;
    std::string_view name;
    if (isSecretVariable(entry, name)) {
      out.push_back(std::string(name) + "=" + std::string(kSecretMask));
      continue;
    }
    out.emplace_back(entry);
  }
  out.push_back("BACKGROUNDINFO=" + handoff);
  return out;
}

void scrubOwnSecrets(int argc, char** argv) {
  forEachSecretValue(
      static_cast<size_t>(argc), [&](size_t i) { return std::string_view(argv[i]); },
      [&](size_t i, size_t offset) { std::memset(argv[i] + offset, '*', std::strlen(argv[i] + offset)); });
  // getenv points into the original environment block, the one /proc/self/environ shows.
  for (std::string_view name :
       {std::string_view("BACKGROUNDINFO"), kSecretVariables[0], kSecretVariables[1]}) {
    if (char* value = std::getenv(std::string(name).c_str())) std::memset(value, 0, std::strlen(value));
  }
  ::unsetenv("BACKGROUNDINFO");
}

}  // namespace client
