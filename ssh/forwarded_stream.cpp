#include "ssh/forwarded_stream.h"

#include <cstring>

#include "session_core.h"

namespace ssh::detail {

namespace asio = boost::asio;

namespace {
// Pieces of one write up to this size together are joined and leave as one packet: a peer waiting
// for the rest of an answer (a head and a small body) would otherwise hold its acknowledgement.
constexpr std::size_t kJoinLimit = 32 * 1024;
// What the joining buffer keeps between writes: an answer's head and a small body.
constexpr std::size_t kJoinKept = 4 * 1024;

// The end of a channel's input: eof after the node's EOF or CLOSE, aborted when the session ended
// first (what was carried is not the whole stream).
boost::system::error_code endOfInput(bool aborted) {
  if (aborted) return asio::error::connection_aborted;
  return asio::error::eof;
}
}  // namespace

ChannelLink::ChannelLink(std::weak_ptr<SessionCore> session, ChannelId id, asio::any_io_executor executor,
                         std::shared_ptr<monitor::ChannelCounters> counters)
    : session_(std::move(session)), id_(id), executor_(std::move(executor)), counters_(std::move(counters)) {
  if (counters_) counters_->connectionOpened();
}

ChannelLink::~ChannelLink() {
  if (!closed_) {
    if (auto s = session_.lock()) s->protocol().release(id_);
  }
  if (counters_) counters_->connectionClosed();
}

void ChannelLink::attach() {
  if (auto s = session_.lock()) s->protocol().attach(id_, this);
}

void ChannelLink::complete(Handler& handler, boost::system::error_code ec, std::size_t bytes) {
  Handler h = std::move(handler);
  h(ec, bytes);  // posts the caller's handler
}

void ChannelLink::read(asio::mutable_buffer buffer, Handler handler) {
  readHandler_ = std::move(handler);
  readBuffer_ = buffer;
  waitOnly_ = false;
  service();
}

void ChannelLink::waitReadable(Handler handler) {
  readHandler_ = std::move(handler);
  readBuffer_ = {};
  waitOnly_ = true;
  service();
}

void ChannelLink::write(const Pieces& pieces, Handler handler) {
  writeHandler_ = std::move(handler);
  writePieces_ = pieces;
  if (tryWrite()) writePieces_ = {};
}

void ChannelLink::service() {
  if (readHandler_) {
    const std::shared_ptr<SessionCore> s = session_.lock();
    if (closed_) {
      complete(readHandler_, asio::error::eof, 0);
    } else if (!s) {
      complete(readHandler_, asio::error::connection_aborted, 0);
    } else if (waitOnly_) {
      if (s->protocol().readable(id_)) complete(readHandler_, {}, 0);
    } else if (readBuffer_.size() == 0) {
      complete(readHandler_, {}, 0);
    } else {
      const auto r =
          s->protocol().read(id_, std::span(static_cast<uint8_t*>(readBuffer_.data()), readBuffer_.size()),
                             SessionCore::Clock::now());
      if (r.bytes > 0) {
        if (counters_) counters_->addFromLab(r.bytes);
        complete(readHandler_, {}, r.bytes);
      } else if (r.ended) {
        complete(readHandler_, endOfInput(r.aborted), 0);
      }
    }
  }
  if (writeHandler_ && tryWrite()) writePieces_ = {};
}

bool ChannelLink::tryWrite() {
  const std::shared_ptr<SessionCore> s = session_.lock();
  if (closed_ || !s) {
    complete(writeHandler_, asio::error::broken_pipe, 0);
    return true;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < writePieces_.count; ++i) total += writePieces_.buffers[i].size();
  if (total == 0) {
    complete(writeHandler_, {}, 0);
    return true;
  }
  ByteView data(static_cast<const uint8_t*>(writePieces_.buffers[0].data()), writePieces_.buffers[0].size());
  if (writePieces_.count > 1 && total <= kJoinLimit) {
    joined_.clear();
    for (std::size_t i = 0; i < writePieces_.count; ++i) {
      const auto* p = static_cast<const uint8_t*>(writePieces_.buffers[i].data());
      joined_.insert(joined_.end(), p, p + writePieces_.buffers[i].size());
    }
    data = joined_;
  }
  const auto r = s->protocol().write(id_, data);
  // The write copied what it took; a connection that joined a large answer once does not keep
  // that room while it waits for the next one.
  if (joined_.capacity() > kJoinKept) joined_ = Bytes();
  if (r.bytes > 0) {
    if (counters_) counters_->addToLab(r.bytes);
    complete(writeHandler_, {}, r.bytes);
    return true;
  }
  if (r.closed) {
    complete(writeHandler_, asio::error::broken_pipe, 0);
    return true;
  }
  return false;  // the node's window or the output is full: onChange() tries again
}

std::size_t ChannelLink::readNow(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  ec = {};
  const std::shared_ptr<SessionCore> s = session_.lock();
  if (closed_) {
    ec = asio::error::eof;
    return 0;
  }
  if (!s) {
    ec = asio::error::connection_aborted;
    return 0;
  }
  const auto r = s->protocol().read(id_, std::span(static_cast<uint8_t*>(buffer.data()), buffer.size()),
                                    SessionCore::Clock::now());
  if (r.bytes > 0) {
    if (counters_) counters_->addFromLab(r.bytes);
    return r.bytes;
  }
  if (r.ended)
    ec = endOfInput(r.aborted);
  else
    ec = asio::error::would_block;
  return 0;
}

std::size_t ChannelLink::writeNow(asio::const_buffer buffer, boost::system::error_code& ec) {
  ec = {};
  const std::shared_ptr<SessionCore> s = session_.lock();
  if (closed_ || !s) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  const auto r =
      s->protocol().write(id_, ByteView(static_cast<const uint8_t*>(buffer.data()), buffer.size()));
  if (r.bytes > 0) {
    if (counters_) counters_->addToLab(r.bytes);
    return r.bytes;
  }
  ec = r.closed ? asio::error::broken_pipe : asio::error::would_block;
  return 0;
}

void ChannelLink::shutdownSend() {
  if (closed_) return;
  if (auto s = session_.lock()) s->protocol().shutdownSend(id_);
}

void ChannelLink::close() {
  if (closed_) return;
  closed_ = true;
  if (auto s = session_.lock()) s->protocol().release(id_);
  service();
}

std::size_t ChannelLink::onData(ByteView data) {
  if (!readHandler_ || closed_) return 0;
  if (waitOnly_) {
    complete(readHandler_, {}, 0);  // the data stays in the channel for read_now
    return 0;
  }
  const std::size_t n = std::min(data.size(), readBuffer_.size());
  if (n == 0) return 0;
  std::memcpy(readBuffer_.data(), data.data(), n);
  if (counters_) counters_->addFromLab(n);
  complete(readHandler_, {}, n);
  return n;
}

void ChannelLink::onChange() {
  if (retryPosted_ || (!readHandler_ && !writeHandler_)) return;
  retryPosted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->retryPosted_ = false;
    self->service();
  });
}

}  // namespace ssh::detail
