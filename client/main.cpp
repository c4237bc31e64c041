#include <signal.h>

#include <string>
#include <vector>

#include "background.h"
#include "dispatcher.h"
#include "ostrellogging/logger.h"
#include "start.h"
#include "startup.h"

int main(int argc, char** argv) {
  // A reader of our output that went away (a foreground run piped into `head`) must not end the
  // session: writes to it fail with EPIPE instead, and the logger drops those lines. Children we
  // spawn start with default signal handling again.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  std::vector<std::string> args(argv, argv + argc);
  client::Command command = client::startupSteps(args);
  client::programArguments = args;
  // The parsed values live on in our own variables: take secrets out of what other users can read.
  client::scrubOwnSecrets(argc, argv);
  ostrellogging::Logger::exitProcess(client::run(command));
}
