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

}  // namespace client
