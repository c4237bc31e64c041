#include "ssh/forwarded_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace reversessh {

namespace {
// Receive window kept open on each forwarded stream: large enough that one stream is not capped by
// the window on a link with a long round trip, small enough to bound what one stream can queue.
constexpr uint32_t kChannelWindow = 2 * 1024 * 1024;
// Most bytes read from the local side at once; never more than the peer's window allows, so that
// normally all of it goes into the channel right away.
constexpr size_t kLocalRead = 256 * 1024;
}  // namespace

ForwardedConnection::ForwardedConnection(ChannelHandle channel, const Endpoint& local,
                                         monitor::ChannelCounters* counters)
    : channel_(std::move(channel)), counters_(counters) {
  if (counters_) counters_->connectionOpened();
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  callbacks_.channel_data_function = onChannelData;
  callbacks_.channel_eof_function = onChannelEof;
  callbacks_.channel_close_function = onChannelClose;
  callbacks_.channel_write_wontblock_function = onWindowOpened;
  ssh_set_channel_callbacks(channel_.get(), &callbacks_);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (local.Port < 0 || local.Port > 65535 ||
      getaddrinfo(local.Host.c_str(), std::to_string(local.Port).c_str(), &hints, &list) != 0) {
    close();
    return;
  }
  addresses_.reset(list);
  nextAddress_ = list;
  connectNext();
}

ForwardedConnection::~ForwardedConnection() {
  close();
}

void ForwardedConnection::connectNext() {
  for (; nextAddress_; nextAddress_ = nextAddress_->ai_next) {
    fd_ = ::socket(nextAddress_->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) continue;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, nextAddress_->ai_addr, nextAddress_->ai_addrlen) == 0 || errno == EINPROGRESS) {
      connecting_ = true;
      watch(POLLOUT);
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  // Nothing accepts on the local side: only this forwarded connection ends.
  close();
}

void ForwardedConnection::onConnectReady() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
    connecting_ = false;
    return;
  }
  watch(0);
  ::close(fd_);
  fd_ = -1;
  nextAddress_ = nextAddress_->ai_next;
  connectNext();
}

void ForwardedConnection::pump(ScratchBuffer& scratch) {
  if (finished_) return;
  const int seen = revents_;
  revents_ = 0;
  if (connecting_) {
    if (seen) onConnectReady();
    if (connecting_ || finished_) return;
  }
  pumpRemoteToLocal(scratch);
  if (finished_) return;
  pumpLocalToRemote((seen & (POLLIN | POLLHUP | POLLERR)) != 0, scratch);
  if (finished_) return;
  short wanted = 0;
  if (!localEof_ && toRemote_.empty() && !windowShut_) wanted |= POLLIN;
  if (toLocalOffset_ < toLocal_.size()) wanted |= POLLOUT;
  watch(wanted);
}

bool ForwardedConnection::hasWork() const {
  if (finished_ || connecting_) return false;
  if (channelActivity_ && !remoteEof_ && toLocalOffset_ == toLocal_.size()) return true;
  return (!toRemote_.empty() || windowShut_) && ssh_channel_window_size(channel_.get()) > 0;
}

void ForwardedConnection::writeToLocal(const char* data, size_t size) {
  ssize_t written = ::send(fd_, data, size, MSG_NOSIGNAL);
  if (written < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close();
      return;
    }
    written = 0;
  }
  toLocal_.assign(data + written, data + size);
  toLocalOffset_ = 0;
}

void ForwardedConnection::pumpRemoteToLocal(ScratchBuffer& scratch) {
  if (toLocalOffset_ < toLocal_.size()) {
    const ssize_t written =
        ::send(fd_, toLocal_.data() + toLocalOffset_, toLocal_.size() - toLocalOffset_, MSG_NOSIGNAL);
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      close();
      return;
    }
    if (written > 0) toLocalOffset_ += static_cast<size_t>(written);
    if (toLocalOffset_ < toLocal_.size()) return;
    toLocal_.clear();
    toLocalOffset_ = 0;
  }
  // libssh 0.10 reopens the receive window on every read, so the channel is read only after the
  // previous chunk went out, and then exactly what it holds: the window is the only buffer.
  if (channelActivity_ && !remoteEof_) {
    const int available = ssh_channel_poll(channel_.get(), 0);
    if (available == SSH_EOF) {
      remoteEof_ = true;
    } else if (available == SSH_ERROR) {
      close();
      return;
    } else if (available == 0) {
      channelActivity_ = false;
      if (ssh_channel_is_closed(channel_.get())) remoteEof_ = true;
    } else {
      // Asking for more than is buffered makes libssh top the window up to kChannelWindow; only what
      // is buffered is copied, but the buffer is sized for the request. The top-up waits until half
      // the window was used, so that not every packet costs a window adjustment.
      const bool topUp = consumedSinceTopUp_ >= kChannelWindow / 2;
      const uint32_t request = static_cast<uint32_t>(available) + (topUp ? kChannelWindow : 0);
      consumedSinceTopUp_ = topUp ? 0 : consumedSinceTopUp_;
      char* buffer = scratch.reserve(request);
      const int got = ssh_channel_read_timeout(channel_.get(), buffer, request, 0, 0);
      if (got < 0) {
        close();
        return;
      }
      if (got == 0) {
        remoteEof_ = ssh_channel_is_eof(channel_.get()) || ssh_channel_is_closed(channel_.get());
      } else {
        consumedSinceTopUp_ += static_cast<uint32_t>(got);
        if (counters_) counters_->addFromLab(static_cast<uint64_t>(got));
        writeToLocal(buffer, static_cast<size_t>(got));
        if (finished_) return;
      }
    }
  }
  // No half-close: the end of the node's side ends the local connection too, once its bytes are out.
  if (remoteEof_ && toLocal_.empty()) close();
}

// Writes at most the peer's window (libssh would otherwise queue the rest in memory) and keeps
// what did not fit. Returns false when the connection was closed.
bool ForwardedConnection::writeToRemote(const char* data, size_t size) {
  const uint32_t window = ssh_channel_window_size(channel_.get());
  const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(window, size));
  int sent = 0;
  if (chunk > 0) {
    sent = ssh_channel_write(channel_.get(), data, chunk);
    if (sent < 0 && sent != SSH_AGAIN) {
      close();
      return false;
    }
    sent = std::max(sent, 0);
    if (counters_) counters_->addToLab(static_cast<uint64_t>(sent));
  }
  if (data == toRemote_.data() + toRemoteOffset_) {
    toRemoteOffset_ += static_cast<size_t>(sent);
    if (toRemoteOffset_ == toRemote_.size()) {
      toRemote_.clear();
      toRemoteOffset_ = 0;
    }
  } else if (static_cast<size_t>(sent) < size) {
    toRemote_.assign(data + sent, data + size);
    toRemoteOffset_ = 0;
  }
  return true;
}

void ForwardedConnection::pumpLocalToRemote(bool readable, ScratchBuffer& scratch) {
  if (!toRemote_.empty() &&
      !writeToRemote(toRemote_.data() + toRemoteOffset_, toRemote_.size() - toRemoteOffset_))
    return;
  if ((readable || windowShut_) && !localEof_ && toRemote_.empty()) {
    // Read no more than the channel takes now: the bytes then go straight from the shared buffer
    // into the channel. A closed window stops reading until the peer opens it again.
    const size_t window = ssh_channel_window_size(channel_.get());
    windowShut_ = window == 0;
    if (!windowShut_) {
      const size_t want = std::min(window, kLocalRead);
      char* buffer = scratch.reserve(kLocalRead);
      const ssize_t got = ::recv(fd_, buffer, want, 0);
      if (got == 0) {
        localEof_ = true;
      } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close();
        return;
      } else if (got > 0 && !writeToRemote(buffer, static_cast<size_t>(got))) {
        return;
      }
    }
  }
  if (localEof_ && toRemote_.empty()) close();
}

void ForwardedConnection::watch(short events) {
  watched_ = fd_ < 0 ? 0 : events;
}

void ForwardedConnection::close() {
  if (finished_) return;
  finished_ = true;
  if (counters_) counters_->connectionClosed();
  if (fd_ >= 0) {
    watched_ = 0;
    ::close(fd_);
    fd_ = -1;
  }
  if (channel_) {
    ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
    if (!ssh_channel_is_closed(channel_.get())) ssh_channel_close(channel_.get());
    channel_.reset();
  }
  toLocal_ = {};
  toRemote_ = {};
}

int ForwardedConnection::onChannelData(ssh_session, ssh_channel, void*, uint32_t, int, void* self) {
  static_cast<ForwardedConnection*>(self)->channelActivity_ = true;
  return 0;  // leave the bytes in the channel: they are read when the local side can take them
}

void ForwardedConnection::onChannelEof(ssh_session, ssh_channel, void* self) {
  static_cast<ForwardedConnection*>(self)->channelActivity_ = true;
}

void ForwardedConnection::onChannelClose(ssh_session, ssh_channel, void* self) {
  static_cast<ForwardedConnection*>(self)->channelActivity_ = true;
}

int ForwardedConnection::onWindowOpened(ssh_session, ssh_channel, uint32_t, void* self) {
  auto* connection = static_cast<ForwardedConnection*>(self);
  if (connection->windowOpened) *connection->windowOpened = true;
  return 0;
}

}  // namespace reversessh
