#pragma once
// SIGTERM and SIGINT with last words: `lastWords` runs on the event loop, then the signal's default
// action is restored and the signal raised again, so the process ends exactly as the signal would
// have ended it (callers see the same status).
//
// With a drain, the first signal starts it instead, and the process ends so once the drain calls
// back. A second signal meanwhile ends it at once, as that signal.
#include <functional>

namespace monitor {

struct Drain {
  // Starts the drain on the first signal, on the event loop; `finished` (callable from any thread
  // of the loop, once) ends the process.
  std::function<void(std::function<void()> finished)> start;
  // A second signal came before the drain finished: called before the last words.
  std::function<void()> cutShort;
};

// Installs the handling once; later calls do nothing. Without `drain.start`, the first signal ends
// the process.
void onTerminationSignal(std::function<void(int signal)> lastWords, Drain drain = {});

}  // namespace monitor
