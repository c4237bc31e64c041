#include "client/config.h"
#include "common/strings.h"
#include "dispatcher.h"
#include "processutils/processutils.h"
#include "session_startup.h"

namespace client {

void doStop() {
  sessionStartup("stop");
  _log->Info(startBanner());
  // "./darorod" gives "darorod", so copies started from any directory match; a full path stays.
  processutils::KillProcess(common::replaceAll(programName, "./", ""));
  _log->Info("Quentra Darorod session terminated!");
  ostrellogging::Logger::exitProcess(0);
}

}  // namespace client
