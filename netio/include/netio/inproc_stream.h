#pragma once
// A connection that arrives without a socket (a forwarded SSH channel) as an Asio byte stream, so
// that the local proxies serve it with the same code as an accepted TCP connection: Beast reads
// requests from it and the relay carries it. Its source implements InprocEnd.
#include "netio/asio.h"
#include "netio/completion.h"

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>

namespace netio {

// The source of an in-process stream. Operations complete on the stream's executor, which is the
// source's own strand; every call is made there too. One read and one write may be pending at once.
class InprocEnd {
 public:
  using Handler = Completion;
  virtual ~InprocEnd() = default;
  // Completes with some bytes, or with boost::asio::error::eof once the peer has ended.
  virtual void readSome(boost::asio::mutable_buffer buffer, Handler handler) = 0;
  // Completes with the number of bytes taken (at least one), or a failure.
  virtual void writeSome(boost::asio::const_buffer buffer, Handler handler) = 0;
  // Completes, taking no bytes, once readNow has bytes or the end to give; takes a read's place.
  virtual void waitReadable(Handler handler) = 0;
  // Without waiting: the bytes at hand, or 0 with would_block, eof or a failure.
  virtual std::size_t readNow(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) = 0;
  // Without waiting: the bytes the peer takes now (0 with would_block when it takes none), or a
  // failure.
  virtual std::size_t writeNow(boost::asio::const_buffer buffer, boost::system::error_code& ec) = 0;
  // Nothing more will be written: the peer reads its end of stream.
  virtual void shutdownSend() = 0;
  // Pending and later operations end (a read with eof, a write with broken_pipe).
  virtual void close() = 0;
};

class InprocStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  InprocStream(std::unique_ptr<InprocEnd> end, executor_type executor)
      : end_(std::move(end)), executor_(std::move(executor)) {}
  InprocStream(InprocStream&&) noexcept = default;
  InprocStream& operator=(InprocStream&&) noexcept = default;

  executor_type get_executor() const { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          end_->readSome(buffer, std::move(handler));
        },
        token, *boost::asio::buffer_sequence_begin(buffers));
  }

  // Small pieces of one write (an HTTP head and its body) are joined, so that they leave in one
  // packet: a peer waiting for the rest would otherwise hold its acknowledgement back.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& pieces) {
          namespace asio = boost::asio;
          auto it = asio::buffer_sequence_begin(pieces);
          const auto end = asio::buffer_sequence_end(pieces);
          while (it != end && asio::const_buffer(*it).size() == 0) ++it;
          if (it == end) {
            asio::post(executor_,
                       [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}, 0); });
            return;
          }
          const asio::const_buffer first = *it;
          if (first.size() >= kJoinLimit || std::next(it) == end)
            return end_->writeSome(first, std::move(handler));
          const std::size_t total = std::min(asio::buffer_size(pieces), kJoinLimit);
          // A usual answer (a head and a small body) is joined in the stream's own buffer, kept for
          // the next one; a larger join has a buffer of its own for the write, so that an idle
          // connection does not hold 32 KiB.
          std::shared_ptr<std::string> own;
          std::string* joined = nullptr;
          if (total <= kKeptJoin) {
            if (!joinBuffer_) joinBuffer_ = std::make_unique<std::string>();
            joined = joinBuffer_.get();
            joined->clear();
          } else {
            own = std::make_shared<std::string>();
            joined = own.get();
          }
          joined->reserve(total);
          for (; it != end && joined->size() < kJoinLimit; ++it) {
            const asio::const_buffer piece = *it;
            joined->append(static_cast<const char*>(piece.data()),
                           std::min(piece.size(), kJoinLimit - joined->size()));
          }
          if (!own) return end_->writeSome(asio::buffer(*joined), std::move(handler));
          end_->writeSome(asio::buffer(*joined),
                          [own = std::move(own), done = Completion(std::move(handler))](
                              boost::system::error_code ec, std::size_t n) mutable { done(ec, n); });
        },
        token, buffers);
  }

  // Readiness and non-waiting transfers, for a copy that holds no buffer while the stream is idle.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { end_->waitReadable(std::move(handler)); }, token);
  }
  std::size_t read_now(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    return end_->readNow(buffer, ec);
  }
  std::size_t write_now(boost::asio::const_buffer buffer, boost::system::error_code& ec) {
    return end_->writeNow(buffer, ec);
  }

  // The socket calls the proxies make on a client connection. Neither fails; a moved-from stream
  // ignores them.
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
    ec = {};
    if (end_ && what != boost::asio::socket_base::shutdown_receive) end_->shutdownSend();
  }
  void close(boost::system::error_code& ec) {
    ec = {};
    if (end_) end_->close();
  }

 private:
  static constexpr std::size_t kJoinLimit = 32 * 1024;  // an SSH packet's payload
  static constexpr std::size_t kKeptJoin = 4 * 1024;

  // Before the end: a pending write may point into it until the end is gone.
  std::unique_ptr<std::string> joinBuffer_;
  std::unique_ptr<InprocEnd> end_;
  executor_type executor_;
};

// The relay's ends of an in-process stream. A read side needs no shutdown: the source stops
// delivering once its peer has ended.
inline void shutdownSend(InprocStream& s) {
  boost::system::error_code ignored;
  s.shutdown(boost::asio::socket_base::shutdown_send, ignored);
}
inline void shutdownReceive(InprocStream&) {}
inline void close(InprocStream& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

}  // namespace netio
