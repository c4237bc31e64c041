#pragma once
// The start-up steps that run in every process before the dispatcher.
#include <string>
#include <vector>

#include "client/cli.h"

namespace client {

// Parses the command line (exiting for version, help and parse errors), picks the local proxy port,
// decides verbose logging, installs the log outputs and checks the proxy flags.
Command startupSteps(const std::vector<std::string>& argv);

// The verbose decision: a start that moves to the background logs no verbose lines, its copy does.
bool verboseLoggingWanted();

// Checks the proxy flags; ends the process with a CRITICAL line on the first failure.
void validateArgs();

// Loads the extra trusted CAs of --cacert / DAROROD_CA_FILE (none for an empty path); ends the
// process with a CRITICAL line naming the file when it cannot be used.
void loadExtraCas(const std::string& path);

// Trims the cloud variable in place and sets serviceUrl.
void prepareServiceUrl(std::string& cloud);
void trimPrefixIfExists(std::string& text, const std::string& prefix);

// A port check as the flag validation reports it: empty text when the value is a number in range,
// "<nil>" when it is a number out of range, otherwise the number parser's error text.
struct PortCheck {
  bool ok;
  std::string errorText;
};
PortCheck checkPortText(const std::string& value);
bool isIpAddress(const std::string& value);

}  // namespace client
