#pragma once
// What the session tests share: one io_context run on the test's thread until a coroutine ends,
// sessions to a server on 127.0.0.1, echoing every forwarded channel, and blocking devices on
// threads of their own that connect to the node's forwarded port.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "netio/asio.h"
#include "ssh/auth_key.h"
#include "ssh/session.h"
#include "ssh/user_key.h"

namespace ssh::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on `io` until it ends or `limit` passes (a failure then); other work left on the
// loop (a session's writer) does not keep it running.
template <typename T>
T runUntilDone(asio::io_context& io, asio::awaitable<T> body, std::chrono::seconds limit = 120s) {
  std::optional<T> value;
  auto done = asio::co_spawn(
      io,
      [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
      }(std::move(body), value),
      asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the test's coroutine did not end in time");
    io.run_one_for(50ms);
  }
  done.get();
  return std::move(*value);
}
inline void runUntilDone(asio::io_context& io, asio::awaitable<void> body,
                         std::chrono::seconds limit = 120s) {
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the test's coroutine did not end in time");
    io.run_one_for(50ms);
  }
  done.get();
}

// Waits, without blocking the loop, for a future a device thread fills.
template <typename T>
asio::awaitable<T> awaitFuture(std::future<T>& future) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (future.wait_for(0s) != std::future_status::ready) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return future.get();
}

inline SessionSettings sessionSettings(const std::string& pem) {
  SessionSettings settings;
  settings.protocol.user = "root";
  if (!pem.empty()) settings.protocol.key = authKeyOf(UserKey::fromPem(pem));
  return settings;
}

// A session over a TCP connection to 127.0.0.1:port.
inline asio::awaitable<common::Result<std::shared_ptr<Session>>> connectSession(int port,
                                                                                SessionSettings settings) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::errorf("connect: {}", ec.message());
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto session = co_await Session::handshake(std::move(socket), std::move(settings));
  if (!session) co_return session.error();
  co_return std::make_shared<Session>(std::move(*session));
}

// Echoes what the channel carries until its input ends, then ends its output.
inline asio::awaitable<void> echo(ForwardedStream stream) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(stream, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
}

// Echoes every channel the session accepts, until it ends.
inline asio::awaitable<void> echoAll(std::shared_ptr<Session> session) {
  while (true) {
    auto stream = co_await session->accept();
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*stream)), asio::detached);
  }
}

// Starts run() beside the caller; the future tells how it ended.
inline std::shared_ptr<std::promise<SessionEnded>> runBeside(const std::shared_ptr<Session>& session,
                                                             asio::any_io_executor executor) {
  auto ended = std::make_shared<std::promise<SessionEnded>>();
  asio::co_spawn(executor, session->run(), [ended](std::exception_ptr e, SessionEnded why) {
    if (e) why = {SessionEnd::Stopped, common::errorf("run() threw")};
    ended->set_value(std::move(why));
  });
  return ended;
}

}  // namespace ssh::testing
