#pragma once
#include "client/cli.h"
#include "common/error.h"

namespace client {

// Runs the selected command's action. `start` returns only through the exits of the session.
common::Error run(Command command);

// The start banner: "Quentra Darorod Linux Client - v2.0.26".
std::string startBanner();

// Command actions.
void doStart();
void doStop();
void doDoctor();
// Never returns: exits 0 when the session is ready, 1 when it runs but is not, 2 when nothing answers.
void doStatus();

}  // namespace client
