#pragma once
#include "common/error.h"

namespace netUtils {

// Asks the system for a free TCP port on 127.0.0.1. The port is free only at the moment of the call.
common::Result<int> tryGetFreePort();
// As tryGetFreePort, but a failure ends the process with the error on standard error and status 2.
int GetFreePort();

}  // namespace netUtils
