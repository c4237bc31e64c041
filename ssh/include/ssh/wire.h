#pragma once
// The SSH transport's side of the node's stream, as a stream the byte relay can carry. Reads give
// what libssh sends (it writes to its end of a socketpair); writes take what the node sent and hand
// it to the transport in memory, with no socket between them. The relay runs on the link's strand
// and the transport on its own, so the bytes on their way in are kept under a lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ssh {

class Wire {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Completion = std::function<void(boost::system::error_code, std::size_t)>;

  explicit Wire(const executor_type& executor) : output_(executor) {}
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  executor_type get_executor() { return output_.get_executor(); }

  // What libssh sent, for the node.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return output_.async_read_some(buffers, std::forward<Token>(token));
  }

  // What the node sent, for libssh: all of it is taken, once fewer than kInputLimit bytes wait.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& sequence) {
          auto executor = boost::asio::get_associated_executor(handler, get_executor());
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          std::vector<boost::asio::const_buffer> pieces(boost::asio::buffer_sequence_begin(sequence),
                                                        boost::asio::buffer_sequence_end(sequence));
          push(std::move(pieces), executor,
               [held](boost::system::error_code ec, std::size_t n) { (*held)(ec, n); });
        },
        token, buffers);
  }

  // The node's stream ended: libssh gets what was taken, then the end. Closes libssh's output too.
  void close(boost::system::error_code& ec);
  void shutdown_receive(boost::system::error_code& ec) { output_.shutdown(output_.shutdown_receive, ec); }

 private:
  friend class PairTransport;
  // Bytes that may wait for the transport before the node's stream is read no further: more than
  // libssh's largest packet (256 KiB), which is fed whole.
  static constexpr std::size_t kInputLimit = 1 << 20;

  void push(std::vector<boost::asio::const_buffer> pieces, const executor_type& executor, Completion done);
  // For the transport: moves what waits to the end of `into`; true once the node's stream ended.
  bool take(std::vector<char>& into);
  // For the transport: called (under the lock) when bytes or the end arrive and no call is pending.
  void onInput(std::function<void()> wake);

  boost::asio::local::stream_protocol::socket output_;
  std::mutex mutex_;
  std::vector<char> input_;
  bool ended_ = false;
  bool wakePending_ = false;
  std::function<void()> wake_;
  // A write that found the queue full: retried once the transport has taken what waits.
  std::function<void()> blocked_;
};

// For the byte relay (found by argument-dependent lookup).
inline void close(Wire& wire) {
  boost::system::error_code ignored;
  wire.close(ignored);
}
inline void shutdownSend(Wire& wire) {
  close(wire);
}
inline void shutdownReceive(Wire& wire) {
  boost::system::error_code ignored;
  wire.shutdown_receive(ignored);
}

}  // namespace ssh
