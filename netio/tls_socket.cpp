#include "netio/tls_socket.h"

#include <openssl/err.h>

#include <cerrno>

#include <boost/asio/ssl/error.hpp>

namespace netio {

namespace asio = boost::asio;
using boost::system::error_code;

// The write side of the connection's OpenSSL: records are appended to the socket's outgoing bytes,
// and flush() sends them. It never refuses, so OpenSSL never has to retry a write.
struct TlsSocketSink {
  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto& out = static_cast<TlsSocket*>(BIO_get_data(bio))->outgoing_;
    out.insert(out.end(), data, data + size);
    *written = size;
    return 1;
  }
  static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* method() {
    struct Free {
      void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
    };
    static const std::unique_ptr<BIO_METHOD, Free> method = [] {
      std::unique_ptr<BIO_METHOD, Free> m(
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls sink"));
      if (m && (BIO_meth_set_write_ex(m.get(), &write) != 1 || BIO_meth_set_ctrl(m.get(), &control) != 1))
        m.reset();
      return m;
    }();
    return method.get();
  }
};

TlsSocket::TlsSocket(const executor_type& executor, SSL_CTX* context)
    : socket_(executor), ssl_(SSL_new(context)), flushDone_(executor, asio::steady_timer::time_point::max()) {
  if (!ssl_) return;
  // An idle connection gives its record buffers back.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  // Several records per read from the socket.
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), kTlsReadAhead);
}

TlsSocket::~TlsSocket() = default;

namespace {

// The error of an OpenSSL call that failed with `sslError`, as Asio's TLS stream reports it.
error_code sslFailure(int sslError, int systemError) {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
      if (systemError != 0) return {systemError, boost::system::system_category()};
      return asio::ssl::error::stream_truncated;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
      return {static_cast<int>(queued), asio::error::get_ssl_category()};
    default:
      // A retry OpenSSL should not ask for: the sink takes every write, and reads retry on their own.
      return asio::ssl::error::unspecified_system_error;
  }
}

}  // namespace

asio::awaitable<error_code> TlsSocket::handshake() {
  if (!ssl_) co_return make_error_code(boost::system::errc::not_enough_memory);
  BIO* in = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
  BIO* out = TlsSocketSink::method() ? BIO_new(TlsSocketSink::method()) : nullptr;
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    co_return make_error_code(boost::system::errc::not_enough_memory);
  }
  BIO_set_data(out, this);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl_.get(), in, out);

  error_code ec;
  // OpenSSL reads the socket itself and must find it empty rather than wait.
  socket_.non_blocking(true, ec);
  while (!ec) {
    ERR_clear_error();
    const int result = SSL_connect(ssl_.get());
    const int systemError = errno;
    const int sslError = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    if (sslError != SSL_ERROR_NONE && sslError != SSL_ERROR_WANT_READ) ec = sslFailure(sslError, systemError);
    // Our next flight, or the alert that tells the node why we give up.
    const error_code sent = co_await flush();
    if (!ec) ec = sent;
    if (ec || result == 1) break;
    co_await socket_.async_wait(TcpStream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

asio::awaitable<std::size_t> TlsSocket::readSome(asio::mutable_buffer into, error_code& ec) {
  if (into.size() == 0) {
    ec = {};
    co_return 0;
  }
  auto* at = static_cast<char*>(into.data());
  std::size_t got = 0;
  for (;;) {
    ec = {};
    // Once closed, the descriptor number may belong to another file already.
    if (!socket_.is_open()) ec = asio::error::bad_descriptor;
    while (!ec && got < into.size()) {
      ERR_clear_error();
      std::size_t n = 0;
      const int result = SSL_read_ex(ssl_.get(), at + got, into.size() - got, &n);
      const int systemError = errno;
      if (result == 1) {
        got += n;
        // With nothing of the last read left in OpenSSL, another call would only find the socket
        // empty; the caller's next read makes that call before it waits.
        if (!SSL_has_pending(ssl_.get())) break;
        continue;
      }
      const int sslError = SSL_get_error(ssl_.get(), result);
      if (sslError == SSL_ERROR_WANT_READ) break;
      ec = sslFailure(sslError, systemError);
    }
    // Reading may have produced records of our own (an alert). A send already running takes them
    // with it; waiting for it here could wait for a node that is itself waiting for this read.
    if (!outgoing_.empty() && !flushing_) {
      const error_code sent = co_await flush();
      if (!ec) ec = sent;
    }
    // Data first: a failure after it comes again on the next call.
    if (got > 0) {
      ec = {};
      co_return got;
    }
    if (ec) co_return 0;
    // OpenSSL found the socket empty, so the next readiness is new data.
    co_await socket_.async_wait(TcpStream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

asio::awaitable<error_code> TlsSocket::write(asio::const_buffer data) {
  if (!socket_.is_open()) co_return asio::error::bad_descriptor;
  if (data.size() > 0) {
    ERR_clear_error();
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    const int systemError = errno;
    if (result != 1) {
      const error_code ec = sslFailure(SSL_get_error(ssl_.get(), result), systemError);
      co_await flush();
      co_return ec;
    }
  }
  co_return co_await flush();
}

asio::awaitable<error_code> TlsSocket::flush() {
  error_code ec;
  while (flushing_) {
    // The sender cancels the wait when it is done.
    co_await flushDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ec = {};
  }
  flushing_ = true;
  std::size_t lastSend = 0;
  while (!ec && !outgoing_.empty()) {
    // Records written while this send runs go to the other vector and leave with the next one.
    sending_.clear();
    std::swap(sending_, outgoing_);
    lastSend = sending_.size();
    co_await asio::async_write(socket_, asio::buffer(sending_),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  sending_.clear();
  // A writer of large blocks (the SSH session in a bulk transfer) grows both vectors to its
  // block's size. Once no large block went for a while, that room goes, rather than staying with
  // the connection for its life; within a burst it stays, so the sends do not grow it again.
  const auto now = std::chrono::steady_clock::now();
  if (lastSend > kKeptRoom) lastLargeSend_ = now;
  if (now - lastLargeSend_ >= kKeptRoomFor) {
    for (std::vector<char>* v : {&sending_, &outgoing_}) {
      if (v->empty() && v->capacity() > kKeptRoom) std::vector<char>().swap(*v);
    }
  }
  flushing_ = false;
  flushDone_.cancel();
  co_return ec;
}

}  // namespace netio
