#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "flag_environment.h"
#include "netUtils/unique_fd.h"

namespace client {
namespace {

int lineOf(const YAML::Node& node) {
  return node.Mark().line + 1;
}

common::Result<ConfigValue> valueOf(const YAML::Node& node, const std::string& path, const std::string& key) {
  ConfigValue value;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return value;
    case YAML::NodeType::Scalar: {
      value.shape = ConfigValue::Shape::Scalar;
      value.items.push_back(node.Scalar());
      bool b = false;
      // A quoted "yes" is text, a plain one a boolean (the tag "!" marks a quoted scalar).
      if (node.Tag() != "!" && YAML::convert<bool>::decode(node, b)) value.boolean = b;
      return value;
    }
    case YAML::NodeType::Sequence:
      value.shape = ConfigValue::Shape::List;
      for (const auto& item : node) {
        if (!item.IsScalar())
          return common::Error(
              configErrorText(path, lineOf(item), "the list of '" + key + "' may hold plain values only"));
        value.items.push_back(item.Scalar());
      }
      return value;
    case YAML::NodeType::Map:
      value.shape = ConfigValue::Shape::Map;
      return value;
  }
  return value;
}

}  // namespace

std::string configErrorText(const std::string& path, int line, const std::string& what) {
  return line > 0 ? path + ", line " + std::to_string(line) + ": " + what : path + ": " + what;
}

common::Result<std::vector<ConfigSetting>> parseConfigText(const std::string& text, const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's messages describe the syntax ("illegal map value"), never the text itself.
    return common::Error(
        configErrorText(path, e.mark.is_null() ? 0 : e.mark.line + 1, "not valid YAML: " + e.msg));
  }
  std::vector<ConfigSetting> settings;
  if (root.IsNull()) return settings;  // empty, or comments only
  if (!root.IsMap())
    return common::Error(
        configErrorText(path, lineOf(root), "the file must be a map of option names to values"));
  std::map<std::string, int> seen;
  for (const auto& entry : root) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar())
      return common::Error(configErrorText(path, lineOf(key), "a key must be an option's long name"));
    ConfigSetting setting;
    setting.key = key.Scalar();
    setting.line = lineOf(key);
    if (auto [it, fresh] = seen.emplace(setting.key, setting.line); !fresh)
      return common::Error(
          configErrorText(path, setting.line,
                          "'" + setting.key + "' again (first on line " + std::to_string(it->second) + ")"));
    auto value = valueOf(entry.second, path, setting.key);
    if (!value) return value.error();
    setting.value = std::move(*value);
    settings.push_back(std::move(setting));
  }
  return settings;
}

common::Result<ConfigFile> readConfigFile(const std::string& path) {
  auto failed = [&](const std::string& what) {
    return common::Error("can't read the config file " + path + ": " + what);
  };
  // Non-blocking, so that a FIFO cannot hold the start-up: it is refused below like any other
  // file that is not a regular one.
  netUtils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return failed(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxConfigFileBytes)
    return failed("larger than " + std::to_string(kMaxConfigFileBytes / 1024) + " KiB");
  std::string text(kMaxConfigFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxConfigFileBytes)
    return failed("larger than " + std::to_string(kMaxConfigFileBytes / 1024) + " KiB");
  text.resize(got);
  auto settings = parseConfigText(text, path);
  if (!settings) return settings.error();
  return ConfigFile{path, static_cast<unsigned>(st.st_mode & 07777), std::move(*settings)};
}

common::Error checkSecretsArePrivate(const ConfigFile& file) {
  if ((file.mode & 077) == 0) return {};
  for (const auto& setting : file.settings) {
    if (!isSecretFlag(setting.key)) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", file.mode);
    return common::Error(
        configErrorText(file.path, setting.line,
                        "'" + setting.key + "' is a secret, but the file's mode " + mode +
                            " lets others read it: make it private to its owner (chmod 600)"));
  }
  return {};
}

}  // namespace client
