#pragma once
// The command table. Parsing fills the configuration variables of config.h.
#include <string>
#include <vector>

namespace client {

enum class Command { None, Start, Stop, Doctor, Status };

struct ParseOutcome {
  Command command = Command::None;
  bool exit = false;  // version, help or a parse error: print `stderrText` and exit with `status`
  int status = 0;
  std::string stderrText;
};

// argv[0] names the program; the rest are the arguments.
ParseOutcome parseCommandLine(const std::vector<std::string>& argv);

// The full usage text of the application (used by the help output and the man-page checks).
std::string usageText(const std::string& programName);

std::string commandName(Command c);

}  // namespace client
