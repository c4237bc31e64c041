#include <signal.h>

#include <string>
#include <vector>

#include "client/background.h"
#include "client/dispatcher.h"
#include "client/start.h"
#include "client/startup.h"
#include "ostrellogging/logger.h"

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
