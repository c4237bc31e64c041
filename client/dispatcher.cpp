#include "client/dispatcher.h"

#include "client/config.h"

namespace client {

std::string startBanner() {
  return "Quentra Darorod " + OS + " Client - v" + VERSION;
}

common::Error run(Command command) {
  _wg.Add(1);
  switch (command) {
    case Command::Start:
      doStart();
      // The session lives in its own threads now; nothing releases this wait, so the process ends
      // only through one of the session's exits or a signal.
      _wg.Wait();
      return {};
    case Command::Stop:
      doStop();
      return {};
    case Command::Doctor:
      doDoctor();
      return {};
    case Command::Status:
      doStatus();
      return {};
    case Command::None:
      break;
  }
  return common::Error("no command selected");
}

}  // namespace client
