#include "channel/channel.h"

#include <optional>
#include <random>

#include "channel/listen_address.h"
#include "netio/io_pool.h"
#include "netio/relay.h"
#include "ssh/auth_key.h"

namespace channel {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;

namespace {

// Connects to the local end of forwarded connections, trying each address of a name in turn. The
// lookup is synchronous: the local end is an address or a name from the hosts file.
asio::awaitable<boost::system::error_code> connectLocal(tcp::socket& socket, const std::string& host,
                                                        const std::string& port) {
  boost::system::error_code ec;
  tcp::resolver resolver(socket.get_executor());
  auto addresses = resolver.resolve(host, port, ec);
  if (ec) co_return ec;
  co_await asio::async_connect(socket, addresses, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

// One forwarded connection: to the local end, then relayed until either side ends. A local end that
// does not accept ends only this connection.
asio::awaitable<void> serveForwarded(ssh::ForwardedStream stream, std::string host, std::string port) {
  tcp::socket local(stream.get_executor());
  if (co_await connectLocal(local, host, port)) {
    stream.close();
    co_return;
  }
  // No half-close: the end of either direction closes both sides.
  co_await netio::relay(stream, local, netio::RelayEnd::CloseBoth);
}

// Takes each channel the node forwards and hands it on, until the session ends. It holds the
// session, so that it never outlives it.
asio::awaitable<void> acceptLoop(std::shared_ptr<ssh::Session> session,
                                 std::function<void(ssh::ForwardedStream)> serve) {
  while (true) {
    auto stream = co_await session->accept();
    if (!stream) break;
    serve(std::move(*stream));
  }
}

}  // namespace

std::shared_ptr<Channel> Channel::start(asio::any_io_executor loop, Settings settings, Events events) {
  std::shared_ptr<Channel> channel(new Channel(std::move(loop), std::move(settings), std::move(events)));
  asio::co_spawn(
      channel->strand_, [self = channel]() { return self->run(); }, asio::detached);
  return channel;
}

Channel::Channel(asio::any_io_executor loop, Settings settings, Events events)
    : loop_(std::move(loop)),
      strand_(netio::makeStrand(loop_)),
      settings_(std::move(settings)),
      events_(std::move(events)),
      retryTimer_(strand_) {}

Channel::~Channel() = default;

void Channel::endAttempt() {
  if (handshaking_) handshaking_->close();
  if (session_) session_->stop();
}

void Channel::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->retryTimer_.cancel();
    self->endAttempt();
  });
}

void Channel::drain(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    self->draining_ = true;
    self->retryTimer_.cancel();
    if (!self->session_ || !self->upSince_) {
      // Nothing forwards to us: an attempt under way ends here.
      self->endAttempt();
      if (done) done();
      return;
    }
    asio::co_spawn(
        self->strand_,
        [](asio::awaitable<Error> cancelled, std::string name, ostrellogging::Logger* logger,
           std::function<void()> then) -> asio::awaitable<void> {
          if (Error e = co_await std::move(cancelled))
            logger->Warning("Can't cancel the remote forward on tunnel " + name + ":", e.text());
          else
            ostrellogging::LogVerboseDebug("Remote forward cancelled on tunnel", name);
          if (then) then();
        }(self->session_->cancelForward(), self->settings_.name, self->settings_.logger, std::move(done)),
        asio::detached);
  });
}

asio::awaitable<void> Channel::run() {
  auto& counters = settings_.counters;
  RetryPause pauses(settings_.retryPause, std::random_device{}());
  retryCount_ = 0;
  while (!stopped_) {
    if (counters) counters->setState(monitor::ChannelState::Connecting);
    upSince_.reset();
    Error err = co_await attempt();
    // A drained channel ends with its connection, without a word to its owner.
    if (stopped_ || draining_) break;
    std::optional<RetryPause::Duration> upFor;
    if (upSince_)
      upFor = std::chrono::duration_cast<RetryPause::Duration>(std::chrono::steady_clock::now() - *upSince_);
    if (retryCount_ >= settings_.maxRetries) {
      if (counters) counters->setState(monitor::ChannelState::GaveUp);
      if (events_.gaveUp) events_.gaveUp(err);
      break;
    }
    if (counters) counters->setState(monitor::ChannelState::Down);
    retryCount_ += 1;
    // A flapping node does not make us spin.
    retryTimer_.expires_after(pauses.next(upFor));
    boost::system::error_code ignored;
    co_await retryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopped_ || draining_) break;
    if (events_.down) events_.down();
  }
}

ssh::SessionSettings Channel::sessionSettings() const {
  ssh::SessionSettings s;
  s.protocol.user = settings_.user;
  s.protocol.key = ssh::authKeyOf(settings_.key);
  s.protocol.keepAliveInterval = settings_.keepAliveInterval;
  s.protocol.gate = settings_.connectionGate;
  s.protocol.logger = settings_.logger;
  s.counters = settings_.counters;
  s.setupTimeout = settings_.setupTimeout;
  return s;
}

void Channel::serve(ssh::ForwardedStream stream) {
  if (settings_.serveLocal)
    settings_.serveLocal(std::move(stream));
  else
    asio::co_spawn(strand_, serveForwarded(std::move(stream), settings_.localHost, settings_.localPort),
                   asio::detached);
}

asio::awaitable<Error> Channel::attempt() {
  auto linked = co_await settings_.openNode();
  if (!linked) co_return common::errorf("ssh: connect to 127.0.0.1:{}: {}", settings_.name, linked.error());
  std::unique_ptr<NodeLink> link = std::move(*linked);
  if (stopped_ || draining_) {
    link->close();
    co_return common::errorf("ssh: channel stopped");
  }
  if (remoteAddress_.empty()) {
    auto remoteAddress = listenAddress(settings_.remoteHost);
    if (settings_.remotePort < 0 || settings_.remotePort > 65535)
      remoteAddress =
          common::errorf("ssh: invalid remote port in {}:{}", settings_.remoteHost, settings_.remotePort);
    if (!remoteAddress) {
      link->close();
      co_return remoteAddress.error();
    }
    remoteAddress_ = std::move(*remoteAddress);
  }

  // One limit for the whole setup: key exchange, authentication and the forward.
  auto timedOut = [this](const Error& e) {
    return e.timeout() ? common::errorf("ssh: connect to 127.0.0.1:{}: setup timed out", settings_.name) : e;
  };
  handshaking_ = link.get();
  auto started = co_await link->handshake(sessionSettings());
  handshaking_ = nullptr;
  if (!started) co_return timedOut(started.error());
  auto session = std::make_shared<ssh::Session>(std::move(*started));
  if (stopped_ || draining_) co_return common::errorf("ssh: channel stopped");
  session_ = session.get();
  auto forwarded =
      co_await session->requestForward(remoteAddress_, static_cast<uint32_t>(settings_.remotePort));
  if (!forwarded) {
    session_ = nullptr;
    co_return timedOut(forwarded.error());
  }

  if (settings_.counters) settings_.counters->markUp();
  if (events_.up) events_.up();
  retryCount_ = 0;
  upSince_ = std::chrono::steady_clock::now();
  ostrellogging::LogVerboseDebug("Ssh session started successfully on tunnel", settings_.name,
                                 ostrellogging::channelField(settings_.name));
  asio::co_spawn(
      strand_,
      acceptLoop(session, [self = shared_from_this()](ssh::ForwardedStream s) { self->serve(std::move(s)); }),
      asio::detached);
  // The remote listener lives as long as the connection.
  const ssh::SessionEnded ended = co_await session->run();
  session_ = nullptr;
  // A session that ends while its keep-alive runs is logged as that keep-alive's failure (the
  // session logs its own time-out).
  if (settings_.keepAliveInterval.count() > 0 && ended.reason != ssh::SessionEnd::Stopped &&
      ended.reason != ssh::SessionEnd::KeepAliveUnanswered)
    settings_.logger->Debug("Got an error when trying to send OOB to SSH connection", ended.error);
  // The session goes with the attempt (once the acceptor has seen its end); forwarded connections
  // still open see their channel fail.
  co_return ended.error;
}

}  // namespace channel
