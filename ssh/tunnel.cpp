#include <chrono>
#include <thread>

#include "ssh/client.h"
#include "ssh/forward_loop.h"
#include "ssh/reversessh.h"

namespace reversessh {

namespace {

// Reports the channel as down. The reporter queues the report and returns, so it neither holds up
// the next attempt nor lets this report overtake the "up" of a quick reconnect.
void reportDisconnected(const std::string& targetAddress) {
  if (statusReporter) statusReporter(targetAddress, false);
}

}  // namespace

common::Error SSHtunnel::Start(SshCallback fn, ostrellogging::Logger& logger) {
  _log.store(&logger);
  retryCount = 0;
  callback = std::move(fn);
  while (true) {
    if (Counters) Counters->setState(monitor::ChannelState::Connecting);
    common::Error err = connectAndReverse();
    if (retryCount >= MaxRetryCount.load()) {
      if (Counters) Counters->setState(monitor::ChannelState::GaveUp);
      return callback(*this, err);
    }
    if (Counters) Counters->setState(monitor::ChannelState::Down);
    retryCount += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(RETRY_CYCLE_MILI));
    reportDisconnected(Channel ? Channel->TargetAddress : std::string());
  }
}

common::Error SSHtunnel::connectAndReverse() {
  if (!Server || !Remote || !Local) return common::errorf("ssh: tunnel endpoints not set");
  auto session = dialSession(*Server, Config);
  if (!session) return session.error();
  ForwardLoop loop(session->get(), *Local, Counters.get());
  // A refused listen ends the attempt; the connection is then closed here with the session, since
  // nothing else would ever use or free it.
  if (auto err = requestRemoteListen(session->get(), *Remote)) return err;

  if (Counters) Counters->markUp();
  callback(*this, common::Error());
  retryCount = 0;
  established = true;
  ostrellogging::LogVerboseDebug("Ssh session started successfully on tunnel",
                                 Channel ? Channel->ListenPort : std::string());
  // The remote listener lives as long as the connection: it is gone once the loop reports the end.
  return loop.run();
}

}  // namespace reversessh
