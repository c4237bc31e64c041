#include "ssh/forward_loop.h"

#include <libssh/server.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ssh/reversessh.h"

// Reads and writes whatever the SSH socket allows without blocking and dispatches the packets;
// built into libssh (linked statically) but not exported by its shared library.
extern "C" int ssh_handle_packets(ssh_session session, int timeout);

namespace reversessh {

namespace {
// Upper bound of one wait, so the loop notices a closed session even without socket activity.
constexpr std::chrono::milliseconds kMaxWait{1000};
// Reads from the SSH socket per round of the loop, so local sockets are served in between.
constexpr int kMaxReadRounds = 64;
}  // namespace

ForwardLoop::ForwardLoop(ssh_session session, Endpoint local, monitor::ChannelCounters* counters)
    : session_(session), local_(std::move(local)), counters_(counters) {
  ssh_set_message_callback(session_, onMessage, this);
  ssh_set_counters(session_, &socketCounter_, nullptr);
}

ForwardLoop::~ForwardLoop() {
  connections_.clear();
  accepted_.clear();
  ssh_set_message_callback(session_, nullptr, nullptr);
  ssh_set_counters(session_, nullptr, nullptr);
}

int ForwardLoop::onMessage(ssh_session, ssh_message message, void* self) {
  if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN &&
      ssh_message_subtype(message) == SSH_CHANNEL_FORWARDED_TCPIP) {
    // The poll is still iterating its descriptors here, so the local side is connected after it.
    if (ssh_channel channel = ssh_message_channel_request_open_reply_accept(message)) {
      static_cast<ForwardLoop*>(self)->accepted_.emplace_back(channel);
    }
    return 0;
  }
  return 1;  // anything else gets libssh's default refusal
}

void ForwardLoop::forward(ChannelHandle remoteConn) {
  auto connection = std::make_unique<ForwardedConnection>(std::move(remoteConn), local_, counters_);
  connection->windowOpened = &windowOpened_;
  if (!connection->finished()) connections_.push_back(std::move(connection));
}

common::Error ForwardLoop::run() {
  ssh_set_blocking(session_, 0);
  const int sessionFd = ssh_get_fd(session_);
  KeepAlive keepAlive(keepAliveInterval.load());
  std::vector<pollfd> fds;
  std::vector<ForwardedConnection*> polled;
  common::Error ended;
  while (true) {
    for (auto& channel : accepted_) forward(std::move(channel));
    accepted_.clear();
    for (auto& connection : connections_) connection->pump(scratch_);
    std::erase_if(connections_, [](const auto& c) { return c->finished(); });
    if (connections_.empty()) scratch_.release();

    const auto now = KeepAlive::Clock::now();
    if (common::Error lost = keepAlive.tick(session_, now)) {
      // Ends like a dropped connection: the tunnel reconnects or gives up.
      ended = std::move(lost);
      break;
    }
    if (!ssh_is_connected(session_)) {
      ended = common::errorf("ssh: connection closed: {}", ssh_get_error(session_));
      break;
    }
    auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(keepAlive.nextDue() - now),
                           std::chrono::milliseconds(0), kMaxWait);
    if (!accepted_.empty() ||
        std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return c->hasWork(); })) {
      wait = std::chrono::milliseconds(0);
    }

    fds.clear();
    polled.clear();
    short sessionEvents = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) sessionEvents |= POLLOUT;
    fds.push_back({sessionFd, sessionEvents, 0});
    for (auto& connection : connections_) {
      if (!connection->wanted()) continue;
      fds.push_back({connection->fd(), connection->wanted(), 0});
      polled.push_back(connection.get());
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      ended = common::errorf("ssh: poll failed: {}", errno);
      break;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 1].revents) polled[i]->notify(fds[i + 1].revents);
    }
    if ((ready > 0 && fds[0].revents) || sessionEvents & POLLOUT) {
      // libssh takes in one 4 KiB read per call; draining what the kernel already holds here keeps
      // the per-read cost from being a whole round of the loop. A call that read nothing means the
      // socket is empty (cheaper than asking the kernel after every read).
      int rc = SSH_OK;
      for (int round = 0; round < kMaxReadRounds; ++round) {
        const uint64_t before = socketCounter_.in_bytes;
        rc = ssh_handle_packets(session_, 0);
        if (rc == SSH_ERROR || socketCounter_.in_bytes == before) break;
      }
      if (rc == SSH_ERROR || (ssh_get_status(session_) & SSH_CLOSED_ERROR)) {
        ended = common::errorf("ssh: connection lost: {}", ssh_get_error(session_));
        break;
      }
      // A window adjustment is a small packet that nothing answers. An sshd without TCP_NODELAY
      // (no terminal requested) then holds its next small packet, the next request, until that
      // one is acknowledged, which the node's TLS endpoint delays by up to 40 ms. An ignore message
      // back makes the acknowledgement ride on data at once.
      if (windowOpened_) {
        windowOpened_ = false;
        ssh_send_ignore(session_, "");
      }
    }
  }
  keepAlive.fail(ended);
  return ended;
}

}  // namespace reversessh
