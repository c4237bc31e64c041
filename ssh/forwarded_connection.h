#pragma once
// One connection the node forwarded to us, joined with a TCP connection to the local endpoint.
// It is pumped by the session's event loop: both directions move at the same time, each with a
// bounded buffer, and the end of either direction closes both sides (no half-close).
#include <libssh/callbacks.h>
#include <netdb.h>

#include <memory>
#include <vector>

#include "monitor/counters.h"
#include "ssh/endpoint.h"
#include "ssh/libssh_handles.h"

namespace reversessh {

// The loop's read buffer, shared by all its connections: a read is passed on at once and only what
// the other side cannot take yet is copied into the connection's own buffer. Never zero-filled, so
// only the pages that bytes were read into take memory.
class ScratchBuffer {
 public:
  char* reserve(size_t size) {
    if (size > size_) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      size_ = size;
    }
    return data_.get();
  }
  void release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

class ForwardedConnection {
 public:
  // Starts a non-blocking connect to `local`; a failure shows up as finished().
  // `counters` (may be null) counts this connection while it is open and the bytes it moves.
  ForwardedConnection(ChannelHandle channel, const Endpoint& local,
                      monitor::ChannelCounters* counters = nullptr);
  ~ForwardedConnection();
  ForwardedConnection(const ForwardedConnection&) = delete;
  ForwardedConnection& operator=(const ForwardedConnection&) = delete;

  // Moves whatever can move now without blocking. `scratch` is the loop's shared read buffer.
  void pump(ScratchBuffer& scratch);
  bool finished() const { return finished_; }
  // True when something can move without waiting for the network: channel data that arrived while
  // other connections were pumped, or window that opened for bytes waiting to go out.
  bool hasWork() const;
  // The local socket and the events the loop should wait for on it (none: do not watch).
  int fd() const { return fd_; }
  short wanted() const { return finished_ ? 0 : watched_; }
  // Events the loop saw on the local socket.
  void notify(short revents) { revents_ |= revents; }
  // Set when the node opened this channel's window, which needs an answer (see ForwardLoop::run).
  bool* windowOpened = nullptr;

 private:
  void connectNext();
  void onConnectReady();
  void pumpRemoteToLocal(ScratchBuffer& scratch);
  void pumpLocalToRemote(bool readable, ScratchBuffer& scratch);
  bool writeToRemote(const char* data, size_t size);
  void writeToLocal(const char* data, size_t size);
  void watch(short events);
  void close();

  static int onChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* self);
  static void onChannelEof(ssh_session, ssh_channel, void* self);
  static void onChannelClose(ssh_session, ssh_channel, void* self);
  static int onWindowOpened(ssh_session, ssh_channel, uint32_t, void* self);

  ChannelHandle channel_;
  monitor::ChannelCounters* counters_;
  ssh_channel_callbacks_struct callbacks_{};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses_{nullptr, freeaddrinfo};
  const addrinfo* nextAddress_ = nullptr;
  int fd_ = -1;
  short watched_ = 0;  // events registered with the loop for fd_
  int revents_ = 0;    // events seen on fd_ since the last pump
  bool connecting_ = false;
  bool channelActivity_ = true;  // the channel may have data, end of stream or a close to look at
  bool localEof_ = false;
  bool remoteEof_ = false;
  bool windowShut_ = false;  // the local side was readable while the peer's window was closed
  bool finished_ = false;
  uint32_t consumedSinceTopUp_ = UINT32_MAX / 2;  // channel bytes read since the window was last topped up
  std::vector<char> toLocal_;  // read from the channel, not yet written to the local socket
  size_t toLocalOffset_ = 0;
  std::vector<char> toRemote_;  // read from the local socket, not yet accepted by the channel
  size_t toRemoteOffset_ = 0;
};

}  // namespace reversessh
