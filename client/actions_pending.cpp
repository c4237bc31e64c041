// Command actions that later stages of the client provide. Until then they refuse plainly instead
// of pretending to work.
#include "client/config.h"
#include "client/dispatcher.h"

namespace client {

namespace {
[[noreturn]] void notAvailable(const char* command) {
  _log->Fatalf("The '{}' command is not available yet in this build of darorod", command);
}
}  // namespace

void doStart() { notAvailable("start"); }
void doStop() { notAvailable("stop"); }
void doDoctor() { notAvailable("doctor"); }

}  // namespace client
