#include <functional>
#include <string>
#include <vector>

#include "client/dispatcher.h"
#include "client/startup.h"
#include "ostrellogging/logger.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  client::Command command = client::startupSteps(args);
  common::Error err = client::run(command);
  ostrellogging::Logger::exitProcess(err ? 255 : 0);
}
