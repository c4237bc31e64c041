#include "nodedial/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>

#include "common/strings.h"

namespace nodedial {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Result;

Error timeoutError() {
  return Error(std::string(kDialTimeoutText)).markTimeout();
}

asio::awaitable<Error> TcpDialer::Dial(tcp::socket& socket, tcp::resolver& resolver,
                                       const std::string& network, const std::string& address) {
  auto hostPort = common::splitHostPort(address);
  if (!hostPort) co_return common::errorf("dial {} {}: {}", network, address, hostPort.error());
  boost::system::error_code ec;
  auto endpoints =
      co_await resolver.async_resolve(hostPort->host, hostPort->port, tcp::resolver::numeric_service,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return common::errorf("dial {} {}: lookup {}: {}", network, address, hostPort->host, ec.message());
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::errorf("dial {} {}: connect: {}", network, address, ec.message());
  // Interactive SSH traffic rides on this connection: small writes must not wait for Nagle.
  socket.set_option(tcp::no_delay(true), ec);
  // A node or proxy that vanishes without a word (host gone, NAT entry dropped) is found by the
  // kernel's probes after 15 s of silence, probing every 15 s, instead of never.
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kTcpKeepAliveSeconds),
                    ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kTcpKeepAliveSeconds),
                    ec);
  co_return Error{};
}

namespace {

// Everything a deadline must be able to reach while the dial is in flight.
struct DialAttempt {
  DialAttempt(const asio::any_io_executor& executor, SSL_CTX* context)
      : resolver(executor), stream(executor, context), timer(executor) {}
  tcp::resolver resolver;
  TlsStream stream;
  asio::steady_timer timer;
  bool timedOut = false;
};

Error handshakeError(TlsStream& stream, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return common::errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
  }
  return common::errorf("tls: handshake failed: {}", ec.message());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TlsStream>>> dialWithDialer(Dialer& dialer,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::string network, std::string addr,
                                                                   DialTls tls,
                                                                   std::shared_ptr<DialTimes> times) {
  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<DialAttempt>(executor, tls.tlsConfig->ctx.get());
  if (timeout.count() != 0) {
    attempt->timer.expires_after(timeout);
    // Runs on the same strand as this coroutine, so closing the socket never races the dial.
    attempt->timer.async_wait([attempt](const boost::system::error_code& ec) {
      if (ec) return;
      attempt->timedOut = true;
      attempt->resolver.cancel();
      boost::system::error_code ignored;
      attempt->stream.lowest_layer().close(ignored);
    });
  }
  auto finish = [&](Error err) -> Result<std::shared_ptr<TlsStream>> {
    attempt->timer.cancel();
    if (attempt->timedOut) err = timeoutError();
    boost::system::error_code ignored;
    attempt->stream.lowest_layer().close(ignored);
    return err;
  };

  const auto started = std::chrono::steady_clock::now();
  if (Error err = co_await dialer.Dial(attempt->stream.next_layer(), attempt->resolver, network, addr)) {
    co_return finish(std::move(err));
  }
  if (attempt->timedOut) co_return finish(timeoutError());
  const auto connected = std::chrono::steady_clock::now();
  if (times) {
    times->connected = true;
    times->connect = connected - started;
  }
  if (!tls.certificate) co_return finish(Error("tls: no client certificate"));
  if (Error err =
          credentials::prepareClientSsl(attempt->stream.native_handle(), *tls.certificate, tls.serverName)) {
    co_return finish(std::move(err));
  }

  const boost::system::error_code ec = co_await attempt->stream.handshake();
  if (ec || attempt->timedOut) co_return finish(handshakeError(attempt->stream, ec));
  attempt->timer.cancel();
  if (times) times->tls = std::chrono::steady_clock::now() - connected;
  // The stream lives inside the attempt; hand out an owner that keeps exactly that alive.
  co_return std::shared_ptr<TlsStream>(attempt, &attempt->stream);
}

}  // namespace nodedial
