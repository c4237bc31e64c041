#pragma once
#include "client/cli.h"
#include "common/error.h"

namespace client {

// Runs the selected command's action and returns the exit status of the process. Some actions still
// end the process themselves (a failed start-up step, `stop`, `status`).
int run(Command command);

// The start banner: "Quentra Darorod Linux Client - v2.0.26".
std::string startBanner();

// Command actions.
// Returns when the session has ended, with its exit status.
int doStart();
void doStop();
int doDoctor();
// Never returns: exits 0 when the session is ready, 1 when it runs but is not, 2 when nothing answers.
void doStatus();

}  // namespace client
