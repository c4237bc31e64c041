#pragma once
// SIGTERM and SIGINT with last words: `lastWords` runs on the event loop, then the signal's default
// action is restored and the signal raised again, so the process ends exactly as the signal would
// have ended it (callers see the same status).
#include <functional>

namespace monitor {

// Installs the handling once; later calls do nothing.
void onTerminationSignal(std::function<void(int signal)> lastWords);

}  // namespace monitor
