#pragma once
// The session's monitoring, as the session-serving process (the foreground start or the background
// copy) runs it. Counting always happens (it is free); the API server, the ready file, the signal
// handling and the closing summary only when --api-address or --ready-file asks for them.
#include <functional>
#include <memory>
#include <string>

#include "monitor/counters.h"

namespace client {

// Points the service connector's request counting at the session. `startWasHandedOff`: the start
// request was made by the user's process (the background copy counts it as one success).
void attachServiceCounting(bool startWasHandedOff);

// Before the launch: fills in what the session is, starts the API server when asked (ending the
// process when its address cannot be served) and installs the last words for every exit. With
// --drain-timeout, the first SIGTERM or SIGINT drains the session first: `cancelForwards` asks
// every channel's node to cancel its forward and calls back once all have answered.
void startMonitoring(std::function<void(std::function<void()> cancelled)> cancelForwards = {});

// The counters of one channel, registered with the session.
std::shared_ptr<monitor::ChannelCounters> monitorChannel(const std::string& targetAddress);

// The local proxy's counters (requests, connect times to targets).
monitor::ProxyCounters& proxyCounters();

// The launch succeeded: /readyz may turn ready, and the ready file is written.
void monitoringLaunchSucceeded();

}  // namespace client
