#pragma once
// The handoff to the background copy, as pure functions over argument and environment vectors so
// the secret handling can be checked without starting processes.
#include <string>
#include <vector>

namespace client {

inline constexpr std::string_view kSecretMask = "********";

// The copy's arguments: this process's arguments with the values of the secret-carrying flags
// masked (the copy takes them from the handoff, and a command line is readable by every local
// user), followed by "--uid=" + uid.
std::vector<std::string> backgroundArguments(const std::vector<std::string>& argv, const std::string& uid);

// The copy's environment: this process's environment with BACKGROUNDINFO set to `handoff` and the
// secret-carrying variables masked.
std::vector<std::string> backgroundEnvironment(char** environ, const std::string& handoff);

// Overwrites, in this process's own memory, the values of the secret-carrying flags in argv and of
// BACKGROUNDINFO and the secret variables in the environment, then removes BACKGROUNDINFO, so that
// neither /proc/self/cmdline nor /proc/self/environ nor any child shows them.
void scrubOwnSecrets(int argc, char** argv);

}  // namespace client
