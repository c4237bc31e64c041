#pragma once
// Applies a config file to a command of the command table. CLI11's own config reader is not used:
// it lets a file win over the environment and its errors name neither the line nor, for a value
// of the wrong type, the file. So the file is read with yaml-cpp (config_file.h) and its values are
// handed to the options through CLI11's public Option interface.
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace client {

// Gives every option of `cmd` that neither the command line nor the environment has set the
// value the file at `path` holds for it. A key is known when some command of `sharing` (the
// commands one file serves) has it; keys of another of them are left for that command. Throws
// CLI::ConfigError, naming the file, the line and the key, for an unreadable file, an unknown key,
// a value of the wrong type and a secret in a file that others may read.
void applyConfigFile(CLI::App* cmd, const std::vector<const CLI::App*>& sharing, const std::string& path);

}  // namespace client
