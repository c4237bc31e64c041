#include "help_format.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

#include "flag_environment.h"

namespace client {
namespace {

// The help's groups, in the order it shows them, and the long names of the options in each.
// A new option joins a group with its name here (the same name in every command).
struct HelpGroup {
  std::string_view title;
  std::vector<std::string_view> options;
};
const HelpGroup kHelpGroups[] = {
    {"Session options",
     {"cloudurl", "securitytoken", "config", "foreground", "skiptests", "cacert", "drain-timeout",
      "measure"}},
    {"Outgoing proxy options",
     {"disable-proxy-detect", "outgoingproxyip", "outgoingproxyport", "outgoingproxyuser",
      "outgoingproxypass", "outgoingproxyauth"}},
    {"Local proxy options",
     {"disable-pac-proxy", "bridgeproxyip", "bridgeproxyport", "blockeddomains", "bdstatuscode",
      "directdomains", "allow-hosts", "deny-hosts", "tunnel-idle-timeout"}},
    {"Logging options", {"verbose", "proxylog", "logfile", "log-format"}},
    {"Monitoring options", {"api-address", "api-token-file", "ready-file", "json"}},
};
// CLI11's group for options not given one.
constexpr std::string_view kDefaultGroup = "Options";
constexpr std::string_view kOtherGroup = "Other options";

constexpr std::size_t kNameColumn = 32;  // where descriptions start
constexpr std::size_t kLineWidth = 100;

// "-c, --cloudurl <cloud>", "    --logfile <full path>", "-f, --[no-]foreground".
std::string optionNames(const CLI::Option* opt) {
  std::vector<std::string> names;
  for (const auto& s : opt->get_snames()) names.push_back("-" + s);
  const auto& longs = opt->get_lnames();
  for (const auto& l : longs) {
    const bool negated =
        l.rfind("no-", 0) == 0 && std::find(longs.begin(), longs.end(), l.substr(3)) != longs.end();
    if (negated) continue;
    const bool hasNegation = std::find(longs.begin(), longs.end(), "no-" + l) != longs.end();
    names.push_back(hasNegation ? "--[no-]" + l : "--" + l);
  }
  std::string text = opt->get_snames().empty() ? "    " : "";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  if (!isSwitch(opt)) {
    const std::string value = opt->get_option_text().empty() ? opt->get_type_name() : opt->get_option_text();
    if (!value.empty()) text += " " + value;
    if (opt->get_items_expected_max() > 1) text += " ...";
  }
  return text;
}

std::string onOff(const std::string& value) {
  if (value == "True" || value == "true" || value == "1") return "on";
  if (value == "False" || value == "false" || value == "0") return "off";
  return value;
}

std::string optionDescription(const CLI::App* app, const CLI::Option* opt) {
  std::string text = opt->get_description();
  if (opt->get_required()) text += " (required)";
  const std::string deflt = opt->get_default_str();
  // Some descriptions state their default in their own words already.
  if (!deflt.empty() && text.find("default") == std::string::npos)
    text += " (default: " + (isSwitch(opt) ? onOff(deflt) : deflt) + ")";
  const std::string variable = environmentVariableOf(app, opt);
  // Non-breaking while wrapping: the variable's name stays on one line with its tag.
  if (!variable.empty()) text += " [env:\x01" + variable + "]";
  return text;
}

// `text` in lines of at most kLineWidth columns from kNameColumn on, broken at spaces.
std::vector<std::string> wrap(const std::string& text) {
  const std::size_t width = kLineWidth - kNameColumn;
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string word;
  std::string line;
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  for (auto& l : lines) std::replace(l.begin(), l.end(), '\x01', ' ');
  return lines;
}

std::string formatOption(const CLI::App* app, const CLI::Option* opt) {
  std::string out = "  " + optionNames(opt);
  const std::vector<std::string> lines = wrap(optionDescription(app, opt));
  if (lines.empty()) return out + "\n";
  if (out.size() + 2 > kNameColumn) {
    out += "\n" + std::string(kNameColumn, ' ');
  } else {
    out += std::string(kNameColumn - out.size(), ' ');
  }
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? std::string(kNameColumn, ' ') : "") + lines[i] + "\n";
  return out;
}

}  // namespace

void assignHelpGroups(CLI::App* cmd) {
  for (CLI::Option* opt : cmd->get_options()) {
    const std::string name = settingNameOf(cmd, opt);
    if (name.empty()) continue;  // help and internal options keep theirs
    for (const auto& group : kHelpGroups) {
      if (std::find(group.options.begin(), group.options.end(), name) != group.options.end())
        opt->group(std::string(group.title));
    }
  }
}

HelpFormatter::HelpFormatter() {
  column_width(kNameColumn);  // the command list lines up with the options
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
  if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, std::move(name), mode);
  return make_description(app) + make_usage(app, std::move(name)) + make_positionals(app) +
         optionGroups(app, mode) + make_subcommands(app, mode) + "\n" + make_footer(app);
}

std::string HelpFormatter::optionGroups(const CLI::App* app, CLI::AppFormatMode mode) const {
  std::vector<const CLI::Option*> options = app->get_options([&](const CLI::Option* opt) {
    return !opt->get_group().empty() && opt->nonpositional() &&
           (mode != CLI::AppFormatMode::Sub ||
            (opt != app->get_help_ptr() && opt != app->get_help_all_ptr()));
  });
  // Known groups in their order, then any other group in the order of its first option, then the
  // options in no group.
  std::vector<std::string> titles;
  for (const auto& group : kHelpGroups) titles.emplace_back(group.title);
  for (const auto* opt : options) {
    if (opt->get_group() != kDefaultGroup &&
        std::find(titles.begin(), titles.end(), opt->get_group()) == titles.end())
      titles.push_back(opt->get_group());
  }
  titles.emplace_back(kDefaultGroup);
  // Within a group of the table, in the table's order.
  auto rank = [&](const CLI::Option* opt) {
    const std::string name = settingNameOf(app, opt);
    for (const auto& group : kHelpGroups) {
      auto it = std::find(group.options.begin(), group.options.end(), name);
      if (it != group.options.end()) return static_cast<std::size_t>(it - group.options.begin());
    }
    return std::numeric_limits<std::size_t>::max();  // not in the table: in the order declared
  };
  std::stable_sort(options.begin(), options.end(),
                   [&](const CLI::Option* a, const CLI::Option* b) { return rank(a) < rank(b); });
  std::string out;
  bool anyGroup = false;
  for (const auto& title : titles) {
    std::string body;
    for (const auto* opt : options) {
      if (opt->get_group() == title) body += formatOption(app, opt);
    }
    if (body.empty()) continue;
    // "Other options" only beside other groups; alone they are just the options.
    const bool ungrouped = title == kDefaultGroup;
    out += "\n" + (ungrouped && anyGroup ? std::string(kOtherGroup) : title) + ":\n" + body;
    anyGroup = anyGroup || !ungrouped;
  }
  return out;
}

}  // namespace client
