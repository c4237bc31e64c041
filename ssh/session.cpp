#include "ssh/session.h"

#include "session_core.h"
#include "ssh/service_messages.h"

namespace ssh {

namespace asio = boost::asio;

namespace {
// RFC 4253 section 11.1.
constexpr uint32_t kDisconnectProtocolError = 2;
constexpr uint32_t kDisconnectByApplication = 11;
constexpr auto kCloseGrace = std::chrono::seconds(1);
// The transport's own timed work (a rekey after an hour) is looked at at least this often.
constexpr auto kTransportTick = std::chrono::seconds(60);

common::Error lostError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return common::errorf("ssh: connection lost: the node closed the connection");
  return common::errorf("ssh: connection lost: {}", ec.message());
}
}  // namespace

SessionCore::SessionCore(std::unique_ptr<detail::NodeStream> stream, SessionSettings settings)
    : executor_(stream->executor()),
      stream_(std::move(stream)),
      settings_(std::move(settings)),
      transport_(settings_.transport),
      protocol_(settings_.protocol, *this),
      writerWake_(executor_),
      keepAliveTimer_(executor_),
      acceptWake_(executor_),
      cancelWake_(executor_),
      closeTimer_(executor_),
      setupTimer_(executor_) {
  protocol_.onAccepted([this](ChannelId id) {
    accepted_.push_back(id);
    acceptWake_.cancel();
  });
}

SessionCore::~SessionCore() {
  // Forwarded streams still open see their session gone.
  protocol_.end();
}

void SessionCore::send(std::initializer_list<ByteView> parts) {
  transport_.send(parts);
  for (ByteView p : parts) queued_ += p.size();
  if (parts.size() > 0 && !parts.begin()->empty() && (*parts.begin())[0] == service::kChannelData)
    nudgeAck_ = true;
  wakeWriter();
}

void SessionCore::nudgeAckIfDue() {
  // The node's side (its TLS endpoint, and an sshd without TCP_NODELAY) holds a small packet back
  // until the one before it is acknowledged, and the acknowledgement of a lone segment waits for
  // the delayed-ACK timer: 40 ms. A window adjustment from the node is such a packet, and so is its
  // answer to our small write. An IGNORE behind a round that read little or sent data makes a
  // second segment, which the node's kernel acknowledges at once.
  if (!std::exchange(nudgeAck_, false) || !transport_.ready()) return;
  static constexpr uint8_t kIgnore[] = {2, 0, 0, 0, 0};  // SSH_MSG_IGNORE, an empty string
  transport_.send({ByteView(kIgnore)});
}

void SessionCore::unimplemented() {
  transport_.unimplemented();
  wakeWriter();
}

bool SessionCore::holdingPayloads() const {
  return transport_.holdingPayloads() || queued_ + inFlight_ > settings_.maxQueuedOutput;
}

void SessionCore::finish(SessionEnd reason, common::Error why, uint32_t peerReason) {
  if (ended_) return;
  ended_ = SessionEnded{reason, std::move(why), peerReason};
  if (reason == SessionEnd::ProtocolError) {
    settings_.protocol.logger->Error("SSH protocol error from the node, ending the session:",
                                     ended_->error.text());
    transport_.disconnect(kDisconnectProtocolError, "protocol error");
  } else if (reason == SessionEnd::Stopped || reason == SessionEnd::KeepAliveUnanswered) {
    transport_.disconnect(kDisconnectByApplication, "closed by the client");
  }
  protocol_.end();
  keepAliveTimer_.cancel();
  acceptWake_.cancel();
  cancelWake_.cancel();
  setupTimer_.cancel();
  // The writer closes the stream once what is queued is out; a node that does not read gets the
  // grace's time.
  closeTimer_.expires_after(kCloseGrace);
  closeTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec && !self->streamClosed_) {
      self->streamClosed_ = true;
      self->stream_->close();
    }
  });
  if (!writerStarted_) {
    streamClosed_ = true;
    stream_->close();
  }
  wakeWriter();
}

void SessionCore::stop() {
  finish(SessionEnd::Stopped, common::errorf("ssh: session stopped"));
}

asio::awaitable<void> SessionCore::writeLoop(std::shared_ptr<SessionCore> self) {
  SessionCore& s = *self;
  while (true) {
    s.nudgeAckIfDue();
    if (!s.transport_.hasOutput()) {
      if (s.ended_) break;
      s.writerWake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await s.writerWake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    // Everything made ready since the last write leaves in this one.
    Bytes out = s.transport_.takeOutput();
    s.inFlight_ = std::exchange(s.queued_, 0);
    s.writing_ = true;
    boost::system::error_code ec;
    co_await s.stream_->write(asio::buffer(out), ec);
    s.writing_ = false;
    s.inFlight_ = 0;
    s.transport_.recycle(std::move(out));
    if (ec) {
      s.finish(SessionEnd::Lost, lostError(ec));
      break;
    }
    if (!s.ended_ && !s.holdingPayloads()) s.protocol_.resumeWriters();
  }
  if (!s.streamClosed_) {
    s.streamClosed_ = true;
    s.stream_->close();
  }
  s.closeTimer_.cancel();
}

asio::awaitable<void> SessionCore::keepAliveLoop(std::shared_ptr<SessionCore> self) {
  SessionCore& s = *self;
  while (!s.ended_) {
    const auto now = Clock::now();
    s.keepAliveArmed_ = std::min(s.protocol_.nextDue(), now + kTransportTick);
    s.keepAliveTimer_.expires_at(s.keepAliveArmed_);
    boost::system::error_code ignored;
    co_await s.keepAliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (s.ended_) break;
    const auto woke = Clock::now();
    if (common::Error lost = s.protocol_.tick(woke)) {
      s.finish(SessionEnd::KeepAliveUnanswered, std::move(lost));
      break;
    }
    s.transport_.tick(woke);
  }
}

void SessionCore::rearmKeepAlive() {
  // A reply moves the next request: the timer's wait ends and the loop arms it again.
  if (keepAliveStarted_ && protocol_.nextDue() < keepAliveArmed_) keepAliveTimer_.cancel();
}

asio::awaitable<bool> SessionCore::readRound() {
  if (ended_) co_return false;
  const std::span<uint8_t> space = transport_.inputSpace(settings_.readSize);
  boost::system::error_code ec;
  const std::size_t n = co_await stream_->readSome(asio::buffer(space.data(), space.size()), ec);
  if (ended_) co_return false;
  if (ec) {
    finish(SessionEnd::Lost, lostError(ec));
    co_return false;
  }
  transport_.commitInput(n);
  if (n < kSmallRead) nudgeAck_ = true;
  co_return process();
}

bool SessionCore::process() {
  const auto now = Clock::now();
  auto startServices = [this] {
    if (protocol_.stage() == Protocol::Stage::Idle && transport_.ready())
      protocol_.start(transport_.sessionId(), transport_.serverSigAlgs());
  };
  while (true) {
    startServices();
    auto next = transport_.nextPayload();
    if (!next) {
      // The transport's texts are its own ("the node disconnected: ..."); here they get the
      // layer's prefix, as libssh's did: "connect" until the keys are agreed, then "connection lost".
      // Whether the node said goodbye is the transport's to say: the texts carry the node's words.
      common::Error why = common::errorf("ssh: {}: {}", transport_.ready() ? "connection lost" : "connect",
                                         next.error().message());
      const std::optional<uint32_t> byPeer = transport_.peerDisconnectReason();
      finish(byPeer ? SessionEnd::DisconnectedByPeer : SessionEnd::ProtocolError, std::move(why),
             byPeer.value_or(0));
      return false;
    }
    if (!*next) break;
    const bool authenticating = protocol_.stage() == Protocol::Stage::Authenticating;
    if (common::Error err = protocol_.handle(**next, now)) {
      // A refused authentication is the handshake's answer, not the node's fault.
      finish(authenticating ? SessionEnd::Stopped : SessionEnd::ProtocolError, std::move(err));
      return false;
    }
  }
  startServices();
  if (protocol_.cancelResult()) cancelWake_.cancel();
  if (!holdingPayloads()) protocol_.resumeWriters();
  rearmKeepAlive();
  wakeWriter();
  return true;
}

asio::awaitable<common::Error> SessionCore::handshake() {
  if (settings_.setupTimeout.count() > 0) {
    setupTimer_.expires_after(settings_.setupTimeout);
    setupTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) {
        common::Error late = common::errorf("ssh: setup timed out");
        self->finish(SessionEnd::Lost, std::move(late.markTimeout()));
      }
    });
  }
  if (!writerStarted_) {
    writerStarted_ = true;
    asio::co_spawn(executor_, writeLoop(shared_from_this()), asio::detached);
  }
  while (protocol_.stage() != Protocol::Stage::Connected) {
    if (!co_await readRound()) break;
  }
  if (ended_) co_return ended_->error;
  co_return common::Error{};
}

asio::awaitable<common::Result<uint32_t>> SessionCore::requestForward(std::shared_ptr<SessionCore> self,
                                                                      std::string host, uint32_t port) {
  SessionCore& s = *self;
  if (s.ended_) co_return s.ended_->error;
  s.protocol_.requestForward(std::move(host), port, Clock::now());
  s.wakeWriter();
  while (!s.protocol_.forwardResult()) {
    if (!co_await s.readRound()) co_return s.ended_->error;
  }
  s.setupDone();
  co_return *s.protocol_.forwardResult();
}

asio::awaitable<common::Error> SessionCore::cancelForward(std::shared_ptr<SessionCore> self) {
  SessionCore& s = *self;
  if (s.ended_) co_return s.ended_->error;
  s.protocol_.cancelForward(Clock::now());
  s.wakeWriter();
  // run() reads the answer.
  while (!s.protocol_.cancelResult() && !s.ended_) {
    s.cancelWake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await s.cancelWake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (s.protocol_.cancelResult()) co_return *s.protocol_.cancelResult();
  co_return s.ended_->error;
}

asio::awaitable<common::Result<ForwardedStream>> SessionCore::accept(std::shared_ptr<SessionCore> self) {
  SessionCore& s = *self;
  while (s.accepted_.empty() && !s.ended_) {
    s.acceptWake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await s.acceptWake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (s.ended_) {
    for (ChannelId id : std::exchange(s.accepted_, {})) s.protocol_.release(id);
    co_return s.ended_->error;
  }
  const ChannelId id = s.accepted_.front();
  s.accepted_.pop_front();
  auto link = std::make_shared<detail::ChannelLink>(self, id, s.executor_, s.settings_.counters);
  link->attach();
  co_return ForwardedStream(std::move(link));
}

asio::awaitable<SessionEnded> SessionCore::run(std::shared_ptr<SessionCore> self) {
  SessionCore& s = *self;
  s.setupDone();
  if (!s.keepAliveStarted_ && !s.ended_) {
    s.keepAliveStarted_ = true;
    asio::co_spawn(s.executor_, keepAliveLoop(self), asio::detached);
  }
  while (co_await s.readRound()) {
  }
  co_return *s.ended_;
}

asio::awaitable<common::Result<SessionCore::Clock::duration>> SessionCore::ping(
    std::shared_ptr<SessionCore> self) {
  SessionCore& s = *self;
  if (s.ended_) co_return s.ended_->error;
  const auto sent = Clock::now();
  const uint64_t ticket = s.protocol_.ping(sent);
  s.wakeWriter();
  while (s.protocol_.pingsAnswered() < ticket) {
    if (!co_await s.readRound()) co_return s.ended_->error;
  }
  co_return Clock::now() - sent;
}

// --- The handle.

asio::awaitable<common::Result<Session>> Session::handshakeOver(std::unique_ptr<detail::NodeStream> stream,
                                                                SessionSettings settings) {
  auto core = std::make_shared<SessionCore>(std::move(stream), std::move(settings));
  if (common::Error err = co_await core->handshake()) {
    core->stop();
    co_return err;
  }
  co_return Session(std::move(core));
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (core_) core_->stop();
    core_ = std::move(other.core_);
  }
  return *this;
}

Session::~Session() {
  if (core_) core_->stop();
}

// Each holds the core while it waits: the handle may go meanwhile (an acceptor outliving run()).
asio::awaitable<common::Result<uint32_t>> Session::requestForward(std::string host, uint32_t port) {
  return SessionCore::requestForward(core_, std::move(host), port);
}
asio::awaitable<common::Error> Session::cancelForward() {
  return SessionCore::cancelForward(core_);
}
asio::awaitable<common::Result<ForwardedStream>> Session::accept() {
  return SessionCore::accept(core_);
}
asio::awaitable<SessionEnded> Session::run() {
  return SessionCore::run(core_);
}
void Session::stop() {
  core_->stop();
}
const Transport& Session::transport() const {
  return core_->transport();
}
asio::awaitable<common::Result<std::chrono::steady_clock::duration>> Session::ping() {
  return SessionCore::ping(core_);
}
void Session::sendIgnore(std::size_t bytes) {
  core_->protocol().sendIgnore(bytes);
}

}  // namespace ssh
