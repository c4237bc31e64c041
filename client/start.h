#pragma once
#include <string>
#include <vector>

namespace client {

// The arguments this process was started with (argv[0] first), kept for the background handoff.
inline std::vector<std::string> programArguments;

// True when an HTTP response of any status arrives from `address` (probes are skipped by default).
bool canConnectToHost(const std::string& address);
// Starts the background copy through nohup; ends the process when that fails.
void gotoBackground();
// Polls once a second, at most 20 times, for the copy's verdict.
bool waitForProcessResult();

}  // namespace client
