#include "ssh/transport_pair.h"

#include "held_output.h"
#include "ssh/libssh_setup.h"

#include <libssh/server.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

// Built into libssh (linked statically) but not exported by its shared library. The second is the
// packet layer's input: it takes a block of received bytes, handles every whole packet in it and
// returns how many bytes it used; a partial packet's bytes come again with more behind them.
extern "C" int ssh_handle_packets(ssh_session session, int timeout);
extern "C" size_t ssh_packet_socket_callback(const void* data, size_t len, void* session);

namespace ssh {

namespace asio = boost::asio;

namespace {
// Large pair buffers mean fewer wake-ups; beyond net.core.wmem_max only with the FORCE variants.
constexpr int kPairBuffer = 4 << 20;
// libssh takes in at most 4 KiB per call: rounds of draining per wake-up before others get a turn.
constexpr uint64_t kLibsshReadSize = 4096;
constexpr int kMaxReadRounds = 64;
// Passes over the channels in one round before the completed operations' handlers get their turn.
constexpr int kMaxPasses = 2;
// Less than one of libssh's reads in one pump is request-sized traffic: a bulk transfer arrives in
// TLS records of up to 16 KiB (see pump()).
constexpr uint64_t kSmallInput = kLibsshReadSize;
// What the packet layer is offered at a time. It handles the packets of a block one inside the other
// (a stack frame each), so a block of tiny packets must stay small; a packet larger than the block
// is offered whole.
constexpr size_t kFeedBlock = 16 * 1024;
// Input buffer kept for the next bytes once everything was fed: the steady state of a bulk transfer
// (a TLS record or two per take) fits; what a burst grew beyond is given back.
constexpr size_t kKeptInput = 256 * 1024;
// Channel data libssh may hold in one round before it is sent (held_output.h): eight bulk writes.
constexpr size_t kHeldOutput = 256 * 1024;

void growBuffers(int fd) {
  for (auto [force, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kPairBuffer, sizeof kPairBuffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kPairBuffer, sizeof kPairBuffer);
  }
}
}  // namespace

// ---- ForwardedChannel -------------------------------------------------------------------------

ForwardedChannel::ForwardedChannel(PairTransport& transport, ChannelHandle channel,
                                   ConnectionGate::Ticket ticket)
    : executor_(transport.executor_),
      transport_(&transport),
      ticket_(std::move(ticket)),
      channel_(std::move(channel)) {
  transport_->channels_.push_back(*this);
  ++transport_->channelCount_;
  ssh_callbacks_init(&callbacks_);
  callbacks_.userdata = this;
  // Data stays in libssh's channel buffer (0 bytes taken): read_some takes it with the window rule.
  callbacks_.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int, void* self) {
    auto* forwarded = static_cast<ForwardedChannel*>(self);
    forwarded->readable_ = true;
    if (forwarded->readHandler_) forwarded->wake();
    return 0;
  };
  // The end is marked for good: these come once, and a read that drains the data that came with
  // them must not clear the mark, or the end is never read.
  callbacks_.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
    static_cast<ForwardedChannel*>(self)->markEnded();
  };
  callbacks_.channel_close_function = [](ssh_session, ssh_channel, void* self) {
    static_cast<ForwardedChannel*>(self)->markEnded();
  };
  // libssh calls this whenever its socket turns writable after a send (for every channel): only a
  // window larger than the last one seen is an adjustment.
  callbacks_.channel_write_wontblock_function = [](ssh_session, ssh_channel, uint32_t window, void* self) {
    auto* forwarded = static_cast<ForwardedChannel*>(self);
    if (window > forwarded->window_ && forwarded->transport_) forwarded->transport_->windowOpened_ = true;
    forwarded->window_ = window;
    if (window > 0 && forwarded->writeHandler_) forwarded->wake();
    return 0;
  };
  window_ = ssh_channel_window_size(channel_.get());
  ssh_set_channel_callbacks(channel_.get(), &callbacks_);
}

ForwardedChannel::~ForwardedChannel() {
  if (!transport_) return;
  ssh_remove_channel_callbacks(channel_.get(), &callbacks_);
  --transport_->channelCount_;  // the hooks leave the transport's lists by themselves
  if (ssh_channel_is_open(channel_.get())) ssh_channel_close(channel_.get());
}

void ForwardedChannel::wake() {
  if (transport_ && !workHook_.is_linked()) transport_->work_.push_back(*this);
}

void ForwardedChannel::read_some(asio::mutable_buffer buffer, Handler handler) {
  readBuffer_ = buffer;
  readHandler_ = std::move(handler);
  waitOnly_ = false;
  if (!transport_) return failPending(asio::error::operation_aborted);
  wake();
  transport_->schedule();
}

void ForwardedChannel::wait_readable(Handler handler) {
  read_some({}, std::move(handler));
  waitOnly_ = true;
}

size_t ForwardedChannel::read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  ec = {};
  if (!transport_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  ssh_channel ch = channel_.get();
  // A window adjustment the read queues leaves at the end of the round it schedules.
  HeldOutput held;
  // Unmarked, the channel has nothing: ssh_channel_poll would only read the pair itself.
  const int avail = readable_ ? ssh_channel_poll(ch, 0) : 0;
  if (avail > 0) {
    const auto want = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(avail), buffer.size()));
    const int got = ssh_channel_read_nonblocking(ch, buffer.data(), want, 0);
    readable_ = ended_ || got < avail;
    // The read may have queued a window adjustment: the transport sends it.
    transport_->schedule();
    if (got > 0) {
      if (counters_) counters_->addFromLab(static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
    ec = got < 0 ? asio::error::connection_reset : asio::error::would_block;
    return 0;
  }
  if (avail == SSH_EOF || ssh_channel_is_closed(ch))
    ec = asio::error::eof;
  else if (avail == SSH_ERROR)
    ec = asio::error::connection_reset;
  else {
    readable_ = ended_;
    ec = asio::error::would_block;
  }
  return 0;
}

size_t ForwardedChannel::write_now(asio::const_buffer buffer, boost::system::error_code& ec) {
  ec = {};
  if (!transport_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  ssh_channel ch = channel_.get();
  if (!ssh_channel_is_open(ch) || ssh_channel_is_closed(ch)) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  const uint32_t window = ssh_channel_window_size(ch);
  if (window == 0 || transport_->outputBlocked_) {
    ec = asio::error::would_block;
    return 0;
  }
  const auto len = static_cast<uint32_t>(std::min<size_t>(buffer.size(), window));
  // A copy's block (a bulk transfer) leaves at once rather than at the end of a round: the link's
  // thread encrypts it while this one reads the next.
  const int sent = ssh_channel_write(ch, buffer.data(), len);
  window_ = ssh_channel_window_size(ch);
  // What the pair did not take holds the channels back until it does.
  if (sent > 0) transport_->flushOutput();
  transport_->schedule();
  if (sent > 0) {
    transport_->sentData_ = true;
    if (counters_) counters_->addToLab(static_cast<size_t>(sent));
    return static_cast<size_t>(sent);
  }
  ec = sent == SSH_ERROR ? asio::error::connection_reset : asio::error::would_block;
  return 0;
}

void ForwardedChannel::write_some(asio::const_buffer buffer, Handler handler) {
  writeBuffer_ = buffer;
  writeHandler_ = std::move(handler);
  if (!transport_) return failPending(asio::error::operation_aborted);
  wake();
  transport_->schedule();
}

void ForwardedChannel::shutdown() {
  if (!transport_) return;
  HeldOutput held;
  if (ssh_channel_is_open(channel_.get())) ssh_channel_send_eof(channel_.get());
  transport_->schedule();
}

void ForwardedChannel::close() {
  if (!transport_) return failPending(asio::error::operation_aborted);
  HeldOutput held;
  if (ssh_channel_is_open(channel_.get())) ssh_channel_close(channel_.get());
  readable_ = true;
  wake();
  transport_->schedule();
}

void ForwardedChannel::failPending(boost::system::error_code why) {
  for (Handler* slot : {&readHandler_, &writeHandler_}) {
    if (!*slot) continue;
    // Handlers may outlive the transport: post to the executor they were given on.
    asio::post(executor_, [h = std::exchange(*slot, nullptr), why]() mutable { h(why, 0); });
  }
}

bool ForwardedChannel::service() {
  bool moved = false;
  auto complete = [this](Handler& slot, boost::system::error_code ec, size_t n) {
    transport_->ready_.push_back({std::exchange(slot, nullptr), ec, n});
  };
  ssh_channel ch = channel_.get();
  if (readHandler_ && readable_) {
    // Cleared first: libssh's callbacks mark it again if more arrives during the calls below.
    readable_ = ended_;
    // Only what is buffered: libssh 0.10 reopens the whole window on every read call.
    const int avail = ssh_channel_poll(ch, 0);
    if (avail > 0 && waitOnly_) {
      readable_ = true;  // nothing taken: read_now takes it
      complete(readHandler_, {}, 0);
      moved = true;
    } else if (avail > 0) {
      const auto want =
          static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(avail), readBuffer_.size()));
      const int got = ssh_channel_read_nonblocking(ch, readBuffer_.data(), want, 0);
      if (got < avail) readable_ = true;
      if (got > 0) {
        if (counters_) counters_->addFromLab(static_cast<size_t>(got));
        complete(readHandler_, {}, static_cast<size_t>(got));
        moved = true;
      }
    } else if (avail == SSH_EOF || ssh_channel_is_closed(ch)) {
      readable_ = true;
      complete(readHandler_, asio::error::eof, 0);
      moved = true;
    } else if (avail == SSH_ERROR) {
      readable_ = true;
      complete(readHandler_, asio::error::connection_reset, 0);
      moved = true;
    }
  }
  if (writeHandler_) {
    if (!ssh_channel_is_open(ch) || ssh_channel_is_closed(ch)) {
      complete(writeHandler_, asio::error::broken_pipe, 0);
      moved = true;
    } else if (!transport_->mayHoldOutput()) {
      // Again once the round's output has gone.
      transport_->outputDeferred_ = true;
      wake();
    } else {
      const uint32_t window = ssh_channel_window_size(ch);
      if (window == 0 && !windowHook_.is_linked()) transport_->windowWaiters_.push_back(*this);
      if (window > 0) {
        const auto len = static_cast<uint32_t>(std::min<size_t>(writeBuffer_.size(), window));
        const int sent = ssh_channel_write(ch, writeBuffer_.data(), len);
        window_ = ssh_channel_window_size(ch);
        if (sent > 0) {
          transport_->sentData_ = true;
          transport_->heldBytes_ += static_cast<size_t>(sent);
          if (counters_) counters_->addToLab(static_cast<size_t>(sent));
          complete(writeHandler_, {}, static_cast<size_t>(sent));
          moved = true;
        } else if (sent == SSH_ERROR) {
          complete(writeHandler_, asio::error::connection_reset, 0);
          moved = true;
        } else {
          wake();  // nothing went: tried again in the next pass
        }
      }
    }
  }
  return moved;
}

// ---- PairTransport ----------------------------------------------------------------------------

common::Error PairTransport::create(const asio::any_io_executor& executor, Settings settings, AuthMethod auth,
                                    std::unique_ptr<PairTransport>& out) {
  ensureLibsshInitialised();
  std::unique_ptr<PairTransport> t(new PairTransport(executor, std::move(settings), std::move(auth)));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return common::errorf("ssh: socketpair: {}", std::strerror(errno));
  growBuffers(fds[0]);
  growBuffers(fds[1]);
  t->wire_.output_.assign(asio::local::stream_protocol(), fds[1]);
  t->toLibssh_.reset(::dup(fds[1]));
  if (!t->toLibssh_) {
    ::close(fds[0]);
    return common::errorf("ssh: dup: {}", std::strerror(errno));
  }
  const int watched = ::dup(fds[0]);
  if (watched < 0) {
    ::close(fds[0]);
    return common::errorf("ssh: dup: {}", std::strerror(errno));
  }
  t->sessionEnd_.assign(watched);

  t->session_.reset(ssh_new());
  ssh_session s = t->session_.get();
  if (!s) {
    ::close(fds[0]);
    return common::errorf("ssh: cannot create a session");
  }
  socket_t fd = fds[0];  // the session owns it from here and closes it
  // Set for the thread that creates the session (libssh's log settings are per thread): the level
  // that reports window overruns, to our log callback.
  int verbosity = libsshLogLevel();
  bool processConfig = false;  // never ~/.ssh/config
  if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, "node") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, t->settings_.user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, t->settings_.ciphers.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, t->settings_.ciphers.c_str()) != SSH_OK) {
    return common::errorf("ssh: invalid settings: {}", ssh_get_error(s));
  }
  // libssh closes the socket it was given except after a disconnect: the deleter then does.
  t->session_.get_deleter().suppliedSocket = true;
  ssh_set_blocking(s, 0);
  ssh_set_message_callback(s, &PairTransport::onMessage, t.get());
  ssh_set_counters(s, &t->counter_, nullptr);
  // Input arrives on the link's strand: the transport takes it on its own.
  t->wire_.onInput([executor, alive = std::weak_ptr<bool>(t->alive_), self = t.get()] {
    asio::post(executor, [self, alive] {
      if (!alive.expired()) self->drive();
    });
  });
  out = std::move(t);
  return {};
}

PairTransport::PairTransport(const asio::any_io_executor& executor, Settings settings, AuthMethod auth)
    : executor_(executor),
      settings_(std::move(settings)),
      auth_(std::move(auth)),
      wire_(executor),
      sessionEnd_(executor),
      keepAliveTimer_(executor) {}

PairTransport::~PairTransport() {
  *alive_ = false;
  wire_.onInput(nullptr);
  // ssh_free frees the channels with the session: the channels' owners keep only empty shells.
  work_.clear();
  windowWaiters_.clear();
  for (ForwardedChannel& c : channels_) {
    c.failPending(asio::error::operation_aborted);
    c.transport_ = nullptr;
    (void)c.channel_.release();
  }
  channels_.clear();
  if (session_) {
    ssh_set_message_callback(session_.get(), nullptr, nullptr);
    ssh_set_counters(session_.get(), nullptr, nullptr);
  }
  for (Accepted& a : accepted_) ssh_channel_free(a.channel);
}

int PairTransport::onMessage(ssh_session, ssh_message message, void* self) {
  if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN &&
      ssh_message_subtype(message) == SSH_CHANNEL_FORWARDED_TCPIP) {
    static_cast<PairTransport*>(self)->openRequested(message);
    return 0;
  }
  return 1;  // libssh's default refusal
}

void PairTransport::openRequested(ssh_message message) {
  if (channelCount_ + accepted_.size() >= settings_.maxChannels) {
    ssh_message_reply_default(message);  // libssh's refusal: "administratively prohibited"
    if (refusedOpens_++ == 0)
      settings_.logger->Warningf(
          "Refusing forwarded connections from the node: {} are open, the most one SSH connection may hold",
          settings_.maxChannels);
    return;
  }
  // The process's room for connections, across all channels.
  ConnectionGate::Ticket ticket;
  if (settings_.gate && !(ticket = settings_.gate->enter())) {
    ssh_message_reply_default(message);  // the gate logs the burst
    return;
  }
  if (refusedOpens_ > 0) {
    settings_.logger->Infof("Accepting forwarded connections from the node again after refusing {}",
                            std::exchange(refusedOpens_, 0));
  }
  // libssh is still inside its packet loop here: hand the channel out after it.
  if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(message))
    accepted_.push_back({ch, std::move(ticket)});
}

void PairTransport::start(Done done) {
  pending_ = std::move(done);
  phase_ = Phase::Connecting;
  schedule();
}

void PairTransport::requestForward(std::string host, int port, Done done) {
  if (keepAlive_) {
    asio::post(executor_,
               [done = std::move(done)] { done(common::errorf("ssh: one remote forward per session")); });
    return;
  }
  pending_ = std::move(done);
  forwardHost_ = std::move(host);
  forwardPort_ = port;
  phase_ = Phase::Forwarding;
  schedule();
}

void PairTransport::schedule() {
  if (scheduled_ || phase_ == Phase::Ended) return;
  scheduled_ = true;
  asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    scheduled_ = false;
    drive();
  });
}

void PairTransport::drive() {
  WindowOverrunWatch watch(windowOverrun_);
  if (phase_ != Phase::Ended) {
    // Until the session is ready, a step may need what just arrived, and the step that reads the
    // identification line from the pair lets what followed it be fed: go on while input moves.
    // Once ready, pump() feeds input itself.
    for (int round = 0; round < kMaxReadRounds; ++round) {
      const bool fed = phase_ != Phase::Ready && feedInput();
      step();
      if (phase_ == Phase::Ended || !fed) break;
    }
    collectKeepAliveReply();
    if (phase_ != Phase::Ended) armWaits();
  }
  completeReady();
}

void PairTransport::completeReady() {
  if (ready_.empty()) return;
  // Taken out first: a handler may drop its channel, or the last of them this transport.
  std::vector<Ready> now;
  now.swap(ready_);
  const std::weak_ptr<bool> alive = alive_;
  for (Ready& r : now) r.handler(r.ec, r.bytes);
  // Handlers only start operations (which post a round of their own), so nothing was queued
  // meanwhile: the list's room is kept for the next round.
  if (!alive.expired() && ready_.empty()) {
    now.clear();
    ready_.swap(now);
  }
}

bool PairTransport::feedInput() {
  if (inputStart_ == input_.size()) {
    input_.clear();
    inputStart_ = 0;
  } else if (inputStart_ > 0) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputStart_));
    inputStart_ = 0;
  }
  const bool ended = wire_.take(input_);
  bool moved = false;
  if (!bannerPassed_) moved = passBanner();
  // Only after libssh has read the whole line from the pair does the packet layer follow it.
  if (bannerPassed_ && counter_.in_bytes >= pairBytes_) {
    ssh_session s = session_.get();
    size_t block = kFeedBlock;
    while (inputStart_ < input_.size()) {
      const size_t available = input_.size() - inputStart_;
      const size_t offered = std::min(available, block);
      const size_t used = ssh_packet_socket_callback(input_.data() + inputStart_, offered, s);
      if (used > offered) break;  // a failure: the session reports it
      if (used > 0) {
        inputStart_ += used;
        fed_ += used;
        moved = true;
        block = kFeedBlock;
        continue;
      }
      if (offered == available || (ssh_get_status(s) & SSH_CLOSED_ERROR)) break;
      block *= 2;
    }
  }
  // The node's stream ended: libssh sees the end of its socket after what came before it.
  if (ended && toLibssh_) {
    toLibssh_.reset();
    moved = true;
  }
  // A burst may have grown the buffer (it trades places with the wire's on every take): an idle
  // channel keeps little.
  if (inputStart_ == input_.size() && input_.capacity() > kKeptInput) {
    input_ = {};
    inputStart_ = 0;
  }
  return moved;
}

namespace {
// Reads the server's first lines from `from` on, continuing the line whose first bytes are in
// `head`; returns where the identification line ("SSH-...") ends, or `to` when it does not in
// these bytes, and tells which.
size_t scanBanner(const std::vector<char>& input, size_t from, size_t to, std::string& head, bool& found) {
  found = false;
  while (from < to && !found) {
    const char c = input[from++];
    if (head.size() < 4) head += c;
    if (c == '\n') {
      found = head.starts_with("SSH-");
      head.clear();
    }
  }
  return from;
}
}  // namespace

bool PairTransport::passBanner() {
  // The server may send other lines before the one that starts with "SSH-"; all go to libssh, which
  // also rejects a line too long to be one. Nothing after the line goes this way.
  std::string head = bannerLine_;
  bool found = false;
  const size_t end = scanBanner(input_, inputStart_, input_.size(), head, found);
  const ssize_t written = end > inputStart_ ? ::send(toLibssh_.get(), input_.data() + inputStart_,
                                                     end - inputStart_, MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : 0;
  if (written <= 0) return false;
  const auto n = static_cast<size_t>(written);
  // A short write passed only part of what was scanned: the line state is that of the part.
  if (n < end - inputStart_) {
    head = bannerLine_;
    scanBanner(input_, inputStart_, inputStart_ + n, head, found);
  }
  bannerLine_ = std::move(head);
  bannerPassed_ = found;
  inputStart_ += n;
  pairBytes_ += n;
  return true;
}

void PairTransport::step() {
  ssh_session s = session_.get();
  auto finish = [this](common::Error e) {
    Done done = std::move(pending_);
    pending_ = nullptr;
    if (done) asio::post(executor_, [done = std::move(done), e] { done(e); });
  };
  if (phase_ == Phase::Connecting) {
    const int rc = ssh_connect(s);
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      phase_ = Phase::Ended;
      return finish(common::errorf("ssh: connect: {}", ssh_get_error(s)));
    }
    phase_ = Phase::Authenticating;
  }
  if (phase_ == Phase::Authenticating) {
    // "none" first: a server that needs no key says so, and one that does lists what it accepts.
    if (!triedNone_) {
      const int rc = ssh_userauth_none(s, nullptr);
      if (rc == SSH_AUTH_AGAIN) return;
      triedNone_ = true;
      if (rc == SSH_AUTH_ERROR) {
        phase_ = Phase::Ended;
        return finish(common::errorf("ssh: authentication failed: {}", ssh_get_error(s)));
      }
      authenticated_ = rc == SSH_AUTH_SUCCESS;
    }
    if (!authenticated_) {
      if (!auth_) {
        phase_ = Phase::Ended;
        return finish(common::errorf("ssh: unable to authenticate as {}: no offered method was accepted",
                                     settings_.user));
      }
      const int rc = ssh_userauth_publickey(s, nullptr, auth_->key());
      if (rc == SSH_AUTH_AGAIN) return;
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
        phase_ = Phase::Ended;
        return finish(common::errorf("ssh: unable to authenticate as {}: no offered method was accepted",
                                     settings_.user));
      }
      if (rc != SSH_AUTH_SUCCESS) {
        phase_ = Phase::Ended;
        return finish(common::errorf("ssh: authentication failed: {}", ssh_get_error(s)));
      }
    }
    phase_ = Phase::Ready;
    finish({});
  }
  if (phase_ == Phase::Forwarding) {
    const int rc = ssh_channel_listen_forward(s, forwardHost_.c_str(), forwardPort_, nullptr);
    if (rc == SSH_AGAIN) return;
    phase_ = Phase::Ready;
    if (rc != SSH_OK) {
      const bool denied = ssh_get_error_code(s) == SSH_REQUEST_DENIED;
      finish(denied ? common::errorf("ssh: tcpip-forward request denied by peer for {}:{}", forwardHost_,
                                     forwardPort_)
                    : common::errorf("ssh: tcpip-forward request for {}:{} failed: {}", forwardHost_,
                                     forwardPort_, ssh_get_error(s)));
      if (!denied) end(common::errorf("ssh: connection lost: {}", ssh_get_error(s)));
      return;
    }
    // libssh 0.10 tracks one global request at a time: a keep-alive in flight would take the
    // forward's reply as its own (and the forward the keep-alive's "failure" as a refusal). So the
    // keep-alive starts once the forward is in place.
    if (!keepAlive_) armKeepAlive();
    finish({});
  }
  if (phase_ == Phase::Ready) pump();
}

void PairTransport::pump() {
  ssh_session s = session_.get();
  // What a full pair held back goes first, so that this round's writes find room.
  if (outputBlocked_ && !flushOutput()) return;
  const uint64_t receivedBefore = received();
  int passes = 0;
  for (bool moved = true; moved && phase_ == Phase::Ready; ++passes) {
    // Under load input keeps arriving: the handlers of what completed so far run first.
    if (passes == kMaxPasses) {
      schedule();
      break;
    }
    {
      // Replies to what arrives (window adjustments, confirmations) leave with the round's output.
      HeldOutput held;
      moved = feedInput();
    }
    // A node that ignores the window would make us hold whatever it sends: the session ends.
    if (windowOverrun_) {
      common::Error why = common::errorf("ssh: the node sent more data than a channel's window allows");
      settings_.logger->Error("SSH protocol error from the node, ending the session:", why.text());
      end(std::move(why));
      return;
    }
    // What arrived may have opened the windows that writes wait for.
    if (moved) {
      while (!windowWaiters_.empty()) {
        ForwardedChannel& c = windowWaiters_.front();
        windowWaiters_.pop_front();
        c.wake();
      }
    }
    if (endIfLost(false)) return;
    // libssh's own socket handling: while the pair still carries input, and to see the end of the
    // node's stream. Otherwise it would only cost a poll() that finds nothing.
    const bool readsPair = !bannerPassed_ || counter_.in_bytes < pairBytes_;
    const bool inputEnded = !toLibssh_;
    for (int round = 0; (readsPair || inputEnded) && round < kMaxReadRounds; ++round) {
      const uint64_t before = counter_.in_bytes;
      if (endIfLost(ssh_handle_packets(s, 0) == SSH_ERROR)) return;
      const uint64_t got = counter_.in_bytes - before;
      if (got == 0) break;
      moved = true;
      // A short read emptied the pair: another round would only cost a poll() that finds nothing.
      if (got < kLibsshReadSize) break;
    }
    HeldOutput held;
    for (Accepted& a : std::exchange(accepted_, {})) {
      ChannelHandle handle(a.channel);
      if (!accept_) continue;  // nobody takes channels: closed at once
      accept_(std::unique_ptr<ForwardedChannel>(
          new ForwardedChannel(*this, std::move(handle), std::move(a.ticket))));
      moved = true;
    }
    // Only the channels that something happened to; what they wake meanwhile waits for the next
    // pass. A channel that goes meanwhile leaves the batch by itself.
    ChannelList<&ForwardedChannel::workHook_> batch;
    batch.swap(work_);
    while (!batch.empty()) {
      ForwardedChannel& c = batch.front();
      batch.pop_front();
      moved |= c.service();
    }
  }
  if (phase_ != Phase::Ready) return;
  // The node's side (its TLS endpoint and an sshd without TCP_NODELAY, no terminal requested) holds
  // a small packet back until the one before it is acknowledged, and the acknowledgement of a lone
  // segment waits for the delayed-ACK timer: 40 ms. A window adjustment from the node is such a
  // packet, and so is our answer to a small request. An ignore message after either makes the
  // acknowledgement go at once (a receiver acknowledges every second segment right away). Only
  // after those: one after every send would answer its own and keep the loop spinning.
  const uint64_t receivedNow = received() - receivedBefore;
  const bool smallReceived = receivedNow > 0 && receivedNow < kSmallInput;
  if (windowOpened_ || sentData_ || smallReceived) {
    windowOpened_ = sentData_ = false;
    HeldOutput held;
    ssh_send_ignore(s, "");
  }
  if (!flushOutput()) return;
  // Writes that found the round's share taken get the next round; with the pair full, the round
  // that finds it writable again (armWaits()).
  if (std::exchange(outputDeferred_, false) && !outputBlocked_) schedule();
}

bool PairTransport::mayHoldOutput() const {
  return !outputBlocked_ && heldBytes_ < kHeldOutput;
}

bool PairTransport::endIfLost(bool failed) {
  ssh_session s = session_.get();
  if (!failed && !(ssh_get_status(s) & SSH_CLOSED_ERROR) && ssh_is_connected(s)) return false;
  end(common::errorf("ssh: connection lost: {}", ssh_get_error(s)));
  return true;
}

bool PairTransport::flushOutput() {
  const int rc = flushHeldOutput(session_.get());
  if (endIfLost(rc == SSH_ERROR)) return false;
  // A full pair keeps the rest: no channel adds to it until the pair has room (armWaits()).
  outputBlocked_ = rc == SSH_AGAIN;
  if (!outputBlocked_) heldBytes_ = 0;
  return true;
}

void PairTransport::armWaits() {
  auto again = [this, alive = std::weak_ptr<bool>(alive_)](bool& waiting) {
    return [this, alive, &waiting](boost::system::error_code ec) {
      if (alive.expired()) return;
      waiting = false;
      if (!ec) drive();
    };
  };
  if (!waitingRead_) {
    waitingRead_ = true;
    sessionEnd_.async_wait(asio::posix::descriptor_base::wait_read, again(waitingRead_));
  }
  if (!waitingWrite_ && outputBlocked_) {
    waitingWrite_ = true;
    sessionEnd_.async_wait(asio::posix::descriptor_base::wait_write, again(waitingWrite_));
  }
}

void PairTransport::armKeepAlive() {
  if (settings_.keepAliveInterval.count() <= 0) return;
  if (!keepAlive_) keepAlive_ = std::make_unique<KeepAlive>(settings_.keepAliveInterval, *settings_.logger);
  if (common::Error lost = keepAlive_->tick(session_.get(), KeepAlive::Clock::now())) return end(lost);
  keepAliveTimer_.expires_at(keepAlive_->nextDue());
  keepAliveTimer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    if (alive.expired() || ec || phase_ == Phase::Ended) return;
    armKeepAlive();
    drive();
  });
}

void PairTransport::collectKeepAliveReply() {
  if (phase_ != Phase::Ready || !keepAlive_ || !keepAlive_->awaitingReply()) return;
  {
    // The reply, if it came, was fed with this round's packets: a poll of the pair would find
    // nothing more.
    HeldOutput held;
    if (common::Error lost = keepAlive_->tick(session_.get(), KeepAlive::Clock::now())) return end(lost);
  }
  // The next request is timed from the reply, not from the timer set for a node gone silent.
  if (!keepAlive_->awaitingReply()) armKeepAlive();
}

void PairTransport::end(common::Error why) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  if (keepAlive_) keepAlive_->fail(why);
  keepAliveTimer_.cancel();
  boost::system::error_code ignored;
  sessionEnd_.cancel(ignored);
  // Every pending channel operation fails; the channels stay the owners' to drop.
  for (ForwardedChannel& c : channels_) c.failPending(asio::error::connection_reset);
  if (pending_) asio::post(executor_, [done = std::exchange(pending_, nullptr), why] { done(why); });
  if (closed_) asio::post(executor_, [closed = std::exchange(closed_, nullptr), why] { closed(why); });
}

}  // namespace ssh
