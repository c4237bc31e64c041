/*
 * Copies bytes both ways between a local socket and a TLS stream. fuse starts the
 * backend-to-client copy as a detached coroutine and awaits the client-to-backend copy itself.
 * When one direction ends, copyStream closes both streams, which makes the other direction's next
 * or pending operation fail and so ends it too.
 */
#include "tlstunnel/relay.h"

#include <vector>

#include "ostrellogging/ostrellogging.h"

namespace tlstunnel {

namespace asio = boost::asio;

namespace {

void closeStream(LocalStream& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}
void closeStream(TlsStream& stream) {
  boost::system::error_code ignored;
  // Closes the socket beneath TLS, so no close_notify is sent.
  stream.lowest_layer().close(ignored);
}

template <typename Dst, typename Src>
asio::awaitable<void> copyStream(std::shared_ptr<Dst> dst, std::shared_ptr<Src> src) {
  std::vector<char> buffer(kCopyBufferSize);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n =
        co_await src->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*dst, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (ec && ec != asio::error::eof) ostrellogging::LogVerboseErrorf("{}", ec.message());
  closeStream(*src);
  closeStream(*dst);
}

}  // namespace

asio::awaitable<void> copyData(std::shared_ptr<TlsStream> dst, std::shared_ptr<LocalStream> src) {
  return copyStream(std::move(dst), std::move(src));
}

asio::awaitable<void> copyData(std::shared_ptr<LocalStream> dst, std::shared_ptr<TlsStream> src) {
  return copyStream(std::move(dst), std::move(src));
}

asio::awaitable<void> fuse(std::shared_ptr<LocalStream> client, std::shared_ptr<TlsStream> backend) {
  auto executor = co_await asio::this_coro::executor;
  // This copy can outlast fuse; its shared pointers keep both streams alive until it ends.
  asio::co_spawn(executor, copyData(client, backend), asio::detached);
  co_await copyData(backend, client);
}

}  // namespace tlstunnel
