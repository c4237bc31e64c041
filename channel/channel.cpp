#include "channel/channel.h"

#include <optional>
#include <random>

#include "netio/io_pool.h"
#include "ssh/channel_stream.h"
#include "ssh/libssh_setup.h"
#include "ssh/transport_pair.h"

namespace channel {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;

namespace {

// A value that one side sets once and the other awaits; both on the channel's strand.
template <typename T>
class Outcome {
 public:
  explicit Outcome(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void set(T value) {
    if (value_) return;
    value_ = std::move(value);
    timer_.cancel();
  }
  bool isSet() const { return value_.has_value(); }
  asio::awaitable<T> wait() {
    while (!value_) {
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return *value_;
  }

 private:
  asio::steady_timer timer_;
  std::optional<T> value_;
};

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
asio::awaitable<void> serveForwarded(netio::InprocStream stream, std::string host, std::string port) {
  tcp::socket local(stream.get_executor());
  if (co_await connectLocal(local, host, port)) {
    netio::close(stream);
    co_return;
  }
  // No half-close: the end of either direction closes both sides.
  co_await netio::relay(stream, local, netio::RelayEnd::CloseBoth);
}

}  // namespace

struct Channel::Attempt {
  Attempt(const asio::any_io_executor& ex, const asio::any_io_executor& loop)
      : started(ex),
        forwarded(ex),
        closed(ex),
        carried(ex),
        deadline(ex),
        linkStrand(netio::makeStrand(loop)) {}

  // Ends whatever runs: the node link, and with it the carry, which closes the wire and so ends the
  // SSH session.
  void tearDown() {
    if (link) asio::post(linkStrand, [link = link] { link->close(); });
  }
  // Every awaited step ends with `why`.
  void abort(const Error& why) {
    started.set(why);
    forwarded.set(why);
    closed.set(why);
    tearDown();
  }

  Outcome<Error> started, forwarded, closed;
  Outcome<bool> carried;
  asio::steady_timer deadline;
  // The node link and the wire are carried on a strand of their own, so that the link's TLS runs on
  // one thread while SSH and the forwarded connections run on the other.
  asio::any_io_executor linkStrand;
  std::shared_ptr<NodeLink> link;
  std::unique_ptr<ssh::PairTransport> transport;
};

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

void Channel::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->retryTimer_.cancel();
    if (self->current_) self->current_->abort(common::errorf("ssh: channel stopped"));
  });
}

void Channel::drain(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    auto finished = [done = std::move(done)](const Error&) {
      if (done) done();
    };
    self->draining_ = true;
    self->retryTimer_.cancel();
    const auto& at = self->current_;
    if (!at || !self->upSince_ || !at->transport) {
      // Nothing forwards to us: an attempt under way ends here.
      if (at) at->abort(common::errorf("ssh: channel drained"));
      return finished({});
    }
    at->transport->cancelForward(
        [finished, name = self->settings_.name, logger = self->settings_.logger](Error e) {
          if (e)
            logger->Warning("Can't cancel the remote forward on tunnel " + name + ":", e.text());
          else
            ostrellogging::LogVerboseDebug("Remote forward cancelled on tunnel", name);
          finished(e);
        });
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

asio::awaitable<Error> Channel::attempt() {
  auto linked = co_await settings_.openNode();
  if (!linked) co_return common::errorf("ssh: connect to 127.0.0.1:{}: {}", settings_.name, linked.error());
  if (stopped_ || draining_) {
    (*linked)->close();
    co_return common::errorf("ssh: channel stopped");
  }
  if (remoteAddress_.empty()) {
    auto remoteAddress = ssh::resolveListenAddress(settings_.remoteHost);
    if (settings_.remotePort < 0 || settings_.remotePort > 65535)
      remoteAddress =
          common::errorf("ssh: invalid remote port in {}:{}", settings_.remoteHost, settings_.remotePort);
    if (!remoteAddress) {
      (*linked)->close();
      co_return remoteAddress.error();
    }
    remoteAddress_ = std::move(*remoteAddress);
  }

  auto at = std::make_shared<Attempt>(strand_, loop_);
  at->link = std::shared_ptr<NodeLink>(std::move(*linked));
  ssh::PairTransport::Settings transportSettings;
  transportSettings.user = settings_.user;
  if (const char* ciphers = ssh::preferredCiphers()) transportSettings.ciphers = ciphers;
  transportSettings.keepAliveInterval = settings_.keepAliveInterval;
  transportSettings.logger = settings_.logger;
  transportSettings.gate = settings_.connectionGate;
  if (Error err = ssh::PairTransport::create(strand_, transportSettings, settings_.auth, at->transport)) {
    at->link->close();
    co_return err;
  }
  current_ = at;

  auto& transport = *at->transport;
  asio::co_spawn(
      at->linkStrand,
      [](std::shared_ptr<Attempt> running, asio::any_io_executor home) -> asio::awaitable<void> {
        co_await running->link->carry(running->transport->wire());
        asio::post(home, [running] { running->carried.set(true); });
      }(at, strand_),
      asio::detached);
  transport.onClosed([at](Error why) { at->closed.set(std::move(why)); });
  transport.onForwardedChannel([this, at](std::unique_ptr<ssh::ForwardedChannel> forwarded) {
    auto stream = ssh::channelStream(std::move(forwarded), strand_, settings_.counters);
    if (settings_.serveLocal)
      settings_.serveLocal(std::move(stream));
    else
      asio::co_spawn(strand_, serveForwarded(std::move(stream), settings_.localHost, settings_.localPort),
                     asio::detached);
  });

  // One limit for the whole setup: key exchange, authentication and the forward.
  at->deadline.expires_after(settings_.setupTimeout);
  at->deadline.async_wait([at, name = settings_.name](boost::system::error_code ec) {
    if (!ec && !at->forwarded.isSet())
      at->abort(common::errorf("ssh: connect to 127.0.0.1:{}: setup timed out", name));
  });
  transport.start([at](Error e) { at->started.set(std::move(e)); });
  Error err = co_await at->started.wait();
  if (!err) {
    transport.requestForward(remoteAddress_, settings_.remotePort,
                             [at](Error e) { at->forwarded.set(std::move(e)); });
    err = co_await at->forwarded.wait();
  }
  at->deadline.cancel();

  if (!err) {
    if (settings_.counters) settings_.counters->markUp();
    if (events_.up) events_.up();
    retryCount_ = 0;
    upSince_ = std::chrono::steady_clock::now();
    ostrellogging::LogVerboseDebug("Ssh session started successfully on tunnel", settings_.name,
                                   ostrellogging::channelField(settings_.name));
    // The remote listener lives as long as the connection.
    err = co_await at->closed.wait();
  }

  at->tearDown();
  co_await at->carried.wait();
  current_.reset();
  // The transport goes with the attempt; forwarded connections still open see their channel fail.
  at->transport.reset();
  co_return err;
}

}  // namespace channel
