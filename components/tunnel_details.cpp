#include <re2/re2.h>

#include "common/strings.h"
#include "components/records.h"
#include "ostrellogging/ostrellogging.h"

namespace components {
namespace {

std::string patternFor(std::string_view entry) {
  return common::replaceAll(kDomainPatternTemplate, "%s", entry);
}

// Trimmed entries of a comma-separated list; empty list text gives no entries at all, while empty
// entries inside a non-empty list are kept.
std::vector<std::string> entriesOf(const std::string& list) {
  std::vector<std::string> entries;
  if (common::trimSpace(list).empty()) return entries;
  for (const auto& piece : common::split(list, ",")) entries.emplace_back(common::trimSpace(piece));
  return entries;
}

}  // namespace

bool isValidRegex(const std::string& input) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(input, options);
  return re.ok();
}

bool validateRegex(const std::string& input) {
  if (isValidRegex(input)) return true;
  ostrellogging::_log.Errorf("Validation Error: Found invalid regex: {}", input);
  ostrellogging::Logger::exitProcess(255);
}

std::vector<std::string> TunnelDetails::buildDirectDomainsRegex() const {
  std::vector<std::string> patterns;
  for (const auto& entry : entriesOf(DirectDomains)) {
    validateRegex(entry);
    patterns.push_back(patternFor(entry));
  }
  return patterns;
}

std::map<std::string, int64_t> TunnelDetails::buildBlockedDomains() const {
  std::map<std::string, int64_t> patterns;
  for (const auto& entry : entriesOf(BlockedDomains)) {
    validateRegex(entry);
    patterns[patternFor(entry)] = BlockedDomainsStatusCode;
  }
  return patterns;
}

std::string TunnelDetails::ToJson() const {
  // Both collections are complete before anything is encoded, so an invalid entry stops the start
  // before a request can leave the machine.
  const auto blocked = buildBlockedDomains();
  const auto direct = buildDirectDomainsRegex();
  common::json::Writer w;
  w.beginObject().key("blockedDomains").beginObject();
  for (const auto& [pattern, code] : blocked) w.key(pattern).integer(code);
  w.endObject().key("directDomains").beginArray();
  for (const auto& pattern : direct) w.string(pattern);
  w.endArray().endObject();
  return w.str();
}

}  // namespace components
