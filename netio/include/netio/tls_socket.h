#pragma once
// The client side of TLS over a TCP socket, built for bulk transfer: many records per system call.
//
// Asio's TLS stream sends each record (at most 16 KiB of data) with a write of its own and takes one
// record per read, so a bulk transfer costs a system call, and a wake-up of the peer, per 16 KiB.
// Here OpenSSL reads straight from the socket, reading ahead up to kTlsReadAhead bytes at once, and
// encrypts into a buffer of ours that leaves in one write: a block of kTlsBlock bytes is one send.
//
// Memory: two byte vectors for outgoing records, each as large as the recent blocks sent (about
// kTlsBlock; up to a few MiB while the SSH session sends bulk, given back a second after the last
// large one); OpenSSL gives its record buffers back whenever they are empty.
#include "netio/asio.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "netio/streams.h"

namespace netio {

// The plaintext a relay hands over at once, and the most OpenSSL reads from the socket at once.
inline constexpr std::size_t kTlsBlock = 64 * 1024;
inline constexpr std::size_t kTlsReadAhead = 64 * 1024 + 512;

class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `context` is only read; the connection takes a reference of its own.
  TlsSocket(const executor_type& executor, SSL_CTX* context);
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket();

  executor_type get_executor() { return socket_.get_executor(); }
  TcpStream& next_layer() { return socket_; }
  TcpStream& lowest_layer() { return socket_; }
  // Null only when OpenSSL could not allocate the connection (the handshake then fails).
  SSL* native_handle() { return ssl_.get(); }

  // The client's handshake, on the connected socket. Errors are those of Asio's TLS stream: the
  // peer's end of stream during the handshake is stream_truncated, a TLS failure is in the SSL
  // category, a socket failure in the system one.
  boost::asio::awaitable<boost::system::error_code> handshake();

  // Reads application data into `into`: what has arrived, at least one byte, or fails. It returns
  // once OpenSSL holds nothing more of what it read from the socket, without another read that
  // would find the socket empty. The peer's close_notify is eof; its end of stream without one is
  // stream_truncated.
  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                               boost::system::error_code& ec);

  // Encrypts all of `data` and sends it, in one write where the socket takes it.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data);

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  friend struct TlsSocketSink;

  // Sends what OpenSSL wrote. Reads may produce records too (an alert), so one send runs at a time;
  // a second writer waits for it, then sends what is left.
  boost::asio::awaitable<boost::system::error_code> flush();

  TcpStream socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  // Vectors larger than this go once no send was larger for kKeptRoomFor.
  static constexpr std::size_t kKeptRoom = 4 * kTlsBlock;
  static constexpr auto kKeptRoomFor = std::chrono::seconds(1);
  std::chrono::steady_clock::time_point lastLargeSend_{};
  // Records OpenSSL wrote, not yet handed to the socket; and the ones being sent.
  std::vector<char> outgoing_;
  std::vector<char> sending_;
  bool flushing_ = false;
  boost::asio::steady_timer flushDone_;
};

// How the byte relay ends it (found by argument-dependent lookup).
inline void shutdownSend(TlsSocket& s) {
  boost::system::error_code ignored;
  s.next_layer().shutdown(TcpStream::shutdown_send, ignored);
}
inline void shutdownReceive(TlsSocket&) {}
inline void close(TlsSocket& s) {
  s.close();
}

}  // namespace netio
