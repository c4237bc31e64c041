#pragma once
// The event loop of one established SSH connection: it accepts the connections the node forwards,
// pumps all of them, and runs the keep-alive timer, all on the thread that made the connection.
// It polls the SSH socket and every local socket itself: libssh 0.10's ssh_event loses the SSH
// socket's read interest when many channels open in one burst, which stalled every stream.
#include <memory>
#include <vector>

#include "common/error.h"
#include "ssh/endpoint.h"
#include "ssh/forwarded_connection.h"
#include "ssh/keepalive.h"
#include "ssh/libssh_handles.h"

namespace reversessh {

class ForwardLoop {
 public:
  // Takes over the session's incoming messages from here on, so that forwarded connections that
  // arrive right after the remote listen is granted are not lost.
  // `counters` (may be null) counts the forwarded connections and their bytes.
  ForwardLoop(ssh_session session, Endpoint local, monitor::ChannelCounters* counters = nullptr);
  ~ForwardLoop();
  ForwardLoop(const ForwardLoop&) = delete;
  ForwardLoop& operator=(const ForwardLoop&) = delete;

  // Runs until the SSH connection ends and returns why.
  common::Error run();

 private:
  void forward(ChannelHandle remoteConn);
  static int onMessage(ssh_session session, ssh_message message, void* self);

  ssh_session session_;
  Endpoint local_;
  monitor::ChannelCounters* counters_;
  std::vector<ChannelHandle> accepted_;  // accepted during a poll, joined with the local side after it
  std::vector<std::unique_ptr<ForwardedConnection>> connections_;
  ScratchBuffer scratch_;
  ssh_counter_struct socketCounter_{};  // bytes libssh moved on the SSH socket
  bool windowOpened_ = false;           // the node adjusted a channel window since the last answer
};

}  // namespace reversessh
