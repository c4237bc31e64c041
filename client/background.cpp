#include "background.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "serviceconnector/http_client.h"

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
    {"--tunnel-idle-timeout", "", false},
    {"--drain-timeout", "", false},
    {"--cacert", "", false},
    {"--outgoingproxyauth", "", false},
    {"--config", "", false},
    {"--api-token-file", "", false},  // a path: the token itself never goes on a command line
    {"--allow-hosts", "", false},
    {"--deny-hosts", "", false},
    {"--log-format", "", false},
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

constexpr std::string_view kMarkerPrefix = "fd:";

common::Error systemError(std::string_view what) {
  return common::errorf("{}: {}", what, std::strerror(errno));
}

}  // namespace

std::size_t maxHandoffBytes() {
  return 2 * serviceconnector::kMaxAnswerBytes;
}

std::string descriptorMarker(int fd) {
  return std::string(kMarkerPrefix) + std::to_string(fd);
}

bool isDescriptorMarker(std::string_view value) {
  return value.starts_with(kMarkerPrefix);
}

common::Result<netUtils::UniqueFd> handoffFile(const std::string& text) {
  if (text.size() > maxHandoffBytes())
    return common::errorf("the handoff is {} bytes, more than the {} it may have", text.size(),
                          maxHandoffBytes());
  netUtils::UniqueFd file(::memfd_create("darorod-handoff", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return systemError("can't create the handoff file");
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("can't write the handoff file");
    done += static_cast<size_t>(n);
  }
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return systemError("can't seal the handoff file");
  return file;
}

common::Result<std::string> handoffText(const std::string& value) {
  if (!isDescriptorMarker(value)) return value;
  const std::string_view digits = std::string_view(value).substr(kMarkerPrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || fd < 0)
    return common::Error("the handoff names no descriptor");
  // Closing a standard stream on a mistaken marker would take the copy's own output with it.
  if (fd <= STDERR_FILENO) return common::errorf("descriptor {} of the handoff is a standard stream", fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError(fmt::format("descriptor {} of the handoff", fd));
  // From here on the descriptor is ours, and closed whatever its content turns out to be.
  netUtils::UniqueFd file(fd);
  if (!S_ISREG(st.st_mode)) return common::errorf("descriptor {} of the handoff is not a file", fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY)
    return common::errorf("descriptor {} of the handoff is not open for reading", fd);
  const size_t limit = maxHandoffBytes();
  auto tooLarge = [&](size_t size) {
    return common::errorf("the handoff is {} bytes, more than the {} it may have", size, limit);
  };
  if (st.st_size > 0 && static_cast<size_t>(st.st_size) > limit)
    return tooLarge(static_cast<size_t>(st.st_size));
  // From its start whatever the shared file offset says; one byte past the limit tells a file that
  // grew after fstat.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got <= limit) {
    if (got == text.size()) text.resize(std::min(text.size() * 2, limit + 1));
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError(fmt::format("can't read descriptor {} of the handoff", fd));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return tooLarge(got);
  text.resize(got);
  return text;
}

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
    char* value = std::getenv(std::string(name).c_str());
    // A descriptor marker stays readable: it tells how the handoff came, and holds no secret.
    if (value && !(name == "BACKGROUNDINFO" && isDescriptorMarker(value)))
      std::memset(value, 0, std::strlen(value));
  }
  ::unsetenv("BACKGROUNDINFO");
}

}  // namespace client
