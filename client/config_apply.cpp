#include "config_apply.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string_view>

#include "config_file.h"
#include "flag_environment.h"

namespace client {
namespace {

// Options that take one text holding a comma-separated list; a file may give them a YAML list.
// (Options that take several values accept a list anyway.) A new one joins with its name here.
constexpr std::string_view kCommaListOptions[] = {"blockeddomains", "directdomains", "allow-hosts",
                                                  "deny-hosts"};

bool isCommaList(std::string_view name) {
  return std::find(std::begin(kCommaListOptions), std::end(kCommaListOptions), name) !=
         std::end(kCommaListOptions);
}

const CLI::Option* settingOption(const CLI::App* cmd, const std::string& key) {
  for (const CLI::Option* opt : cmd->get_options()) {
    if (settingNameOf(cmd, opt) == key) return opt;
  }
  return nullptr;
}

[[noreturn]] void fail(const ConfigFile& file, const ConfigSetting& setting, const std::string& what) {
  throw CLI::ConfigError(configErrorText(file.path, setting.line, what));
}

// The arguments that the setting stands for, as the command line would give them.
std::vector<std::string> argumentsOf(const ConfigFile& file, const ConfigSetting& setting,
                                     const CLI::Option* opt) {
  const ConfigValue& value = setting.value;
  const std::string quoted = "'" + setting.key + "'";
  using Shape = ConfigValue::Shape;
  if (value.shape == Shape::Empty) fail(file, setting, quoted + " has no value");
  if (value.shape == Shape::Map) fail(file, setting, quoted + " takes a value, not a map");
  if (isSwitch(opt)) {
    if (value.shape != Shape::Scalar || !value.boolean)
      fail(file, setting, quoted + " is a switch: give true or false");
    return {*value.boolean ? "true" : "false"};
  }
  if (value.shape == Shape::Scalar || opt->get_items_expected_max() > 1) return value.items;
  if (isCommaList(setting.key)) {
    std::string joined;
    for (const auto& item : value.items) joined += (joined.empty() ? "" : ",") + item;
    return {joined};
  }
  fail(file, setting, quoted + " takes one value, not a list");
}

}  // namespace

void applyConfigFile(CLI::App* cmd, const std::vector<const CLI::App*>& sharing, const std::string& path) {
  auto file = readConfigFile(path);
  if (!file) throw CLI::ConfigError(file.error().message());
  if (auto err = checkSecretsArePrivate(*file)) throw CLI::ConfigError(err.message());
  // Every key and the shape of its value are checked before any is applied, so a mistake is
  // reported even where the command line overrides it.
  struct Applicable {
    const ConfigSetting* setting;
    CLI::Option* opt;
    std::vector<std::string> arguments;
  };
  std::vector<Applicable> mine;
  for (const auto& setting : file->settings) {
    if (setting.key == "config") fail(*file, setting, "a config file cannot name another one");
    if (settingOption(cmd, setting.key)) {
      CLI::Option* opt = cmd->get_option_no_throw("--" + setting.key);
      mine.push_back({&setting, opt, argumentsOf(*file, setting, opt)});
      continue;
    }
    auto other = std::find_if(sharing.begin(), sharing.end(), [&](const CLI::App* app) {
      return settingOption(app, setting.key) != nullptr;
    });
    if (other == sharing.end()) fail(*file, setting, "unknown key '" + setting.key + "'");
    argumentsOf(*file, setting,
                settingOption(*other, setting.key));  // the shape at least, for the other command
  }
  for (const auto& [setting, opt, arguments] : mine) {
    if (opt->count() > 0) continue;   // the command line or the environment said otherwise
    if (arguments.empty()) continue;  // an empty list: nothing to add to the default
    try {
      opt->add_result(arguments);
      opt->run_callback();
    } catch (const CLI::ParseError& e) {
      // CLI11's text quotes the value; a secret's value stays out of it.
      const std::string what = "bad value for '" + setting->key + "'";
      fail(*file, *setting, isSecretFlag(setting->key) ? what : what + ": " + e.what());
    }
  }
}

}  // namespace client
