#pragma once
// The YAML file of --config: a map from long flag names to values. Read here into plain settings,
// each with the line it stands on, so that the command table can apply them like arguments and
// every error can point at the line that caused it.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace client {

// A config file is a page of settings; anything larger is a mistake (or not a config file).
inline constexpr std::size_t kMaxConfigFileBytes = 256 * 1024;

struct ConfigValue {
  enum class Shape { Empty, Scalar, List, Map };
  Shape shape = Shape::Empty;
  std::vector<std::string> items;  // the scalar, or the list's items, as written
  std::optional<bool> boolean;     // a scalar that YAML reads as true or false (true, yes, on, ...)
};

struct ConfigSetting {
  std::string key;
  int line = 0;  // from 1
  ConfigValue value;
};

struct ConfigFile {
  std::string path;
  unsigned mode = 0;  // permission bits
  std::vector<ConfigSetting> settings;
};

// The settings of one YAML document; `path` only names the file in error texts, which name the
// line and never quote a value.
common::Result<std::vector<ConfigSetting>> parseConfigText(const std::string& text, const std::string& path);

// Opens, checks (a regular file, at most kMaxConfigFileBytes) and parses the file.
common::Result<ConfigFile> readConfigFile(const std::string& path);

// An error when the file holds a secret (see kSecretFlags) and others than its owner may read it.
common::Error checkSecretsArePrivate(const ConfigFile& file);

// "FILE, line N: what".
std::string configErrorText(const std::string& path, int line, const std::string& what);

}  // namespace client
