#pragma once
// The tunnel launcher: turns the session's channels into running TLS + reverse SSH tunnels,
// counts their first outcomes, reports the session status and leaves a flag file.
#include <mutex>

#include "client/ostrel_wait_group.h"
#include "components/records.h"

namespace client {

// All guarded by _launcherLock (the wait group's counter is thread-safe on its own).
inline std::mutex _launcherLock;
inline int _expectedTunnelCount = 0;
inline int _activeTunnelCount = 0;
inline OstrelWaitGroup _tunnelsWaitGroup;
inline components::SessionStatus _sessionStatus;

// Returns after the session status has been sent and a flag file created; ends the process when
// no channel is active.
void launchTunnels();

}  // namespace client
