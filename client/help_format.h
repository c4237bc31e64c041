#pragma once
// The help text: options as "-f, --[no-]foreground   Run in foreground mode (default: off)", each
// with its environment variable, in groups by what they concern.
#include <CLI/CLI.hpp>

#include <string>

namespace client {

// Puts every option of `cmd` that kHelpGroups (help_format.cpp) names into its group. Options in
// no group show under "Other options".
void assignHelpGroups(CLI::App* cmd);

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter();
  // CLI11's layout, with the option groups of this file in place of its own (whose
  // make_groups cannot be overridden).
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

 private:
  std::string optionGroups(const CLI::App* app, CLI::AppFormatMode mode) const;
};

}  // namespace client
