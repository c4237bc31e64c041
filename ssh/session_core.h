#pragma once
// The state of one session, shared by the Session handle, its coroutines and (weakly) its forwarded
// streams.
#include <deque>
#include <memory>
#include <optional>

#include "ssh/session.h"

namespace ssh {

class SessionCore final : public PayloadSink, public std::enable_shared_from_this<SessionCore> {
 public:
  using Clock = std::chrono::steady_clock;

  SessionCore(std::unique_ptr<detail::NodeStream> stream, SessionSettings settings);
  ~SessionCore();

  boost::asio::awaitable<common::Error> handshake();
  // Each takes the core's owner along, to keep it while it waits. Static: GCC 12 gives a member
  // coroutine that takes arguments a wrong `this` when called through a shared_ptr.
  static boost::asio::awaitable<common::Result<uint32_t>> requestForward(std::shared_ptr<SessionCore> self,
                                                                         std::string host, uint32_t port);
  static boost::asio::awaitable<common::Error> cancelForward(std::shared_ptr<SessionCore> self);
  static boost::asio::awaitable<common::Result<ForwardedStream>> accept(std::shared_ptr<SessionCore> self);
  static boost::asio::awaitable<SessionEnded> run(std::shared_ptr<SessionCore> self);
  static boost::asio::awaitable<common::Result<Clock::duration>> ping(std::shared_ptr<SessionCore> self);
  void stop();

  // PayloadSink: the transport, and the writer woken for what was queued.
  void send(std::initializer_list<ByteView> parts) override;
  bool holdingPayloads() const override;
  void unimplemented() override;

  Protocol& protocol() { return protocol_; }
  const Transport& transport() const { return transport_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  static boost::asio::awaitable<void> writeLoop(std::shared_ptr<SessionCore> self);
  static boost::asio::awaitable<void> keepAliveLoop(std::shared_ptr<SessionCore> self);
  // One read of the node's stream and everything it carried; false once the session has ended.
  boost::asio::awaitable<bool> readRound();
  bool process();
  void finish(SessionEnd reason, common::Error why, uint32_t peerReason = 0);
  void wakeWriter() { writerWake_.cancel(); }
  void rearmKeepAlive();
  // Queues an IGNORE when the last round asked for it (see the definition).
  void nudgeAckIfDue();
  // A read below this is a lone small segment or two from the node.
  static constexpr std::size_t kSmallRead = 4096;
  void setupDone() { setupTimer_.cancel(); }

  boost::asio::any_io_executor executor_;
  std::unique_ptr<detail::NodeStream> stream_;
  SessionSettings settings_;
  Transport transport_;
  Protocol protocol_;
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer keepAliveTimer_;
  Clock::time_point keepAliveArmed_ = Clock::time_point::max();
  boost::asio::steady_timer acceptWake_;
  // Woken when the node answered the cancel of the forward.
  boost::asio::steady_timer cancelWake_;
  // After the end, what is queued (a DISCONNECT) gets this long to leave before the stream closes.
  boost::asio::steady_timer closeTimer_;
  boost::asio::steady_timer setupTimer_;
  bool writerStarted_ = false;
  bool keepAliveStarted_ = false;
  bool writing_ = false;
  bool streamClosed_ = false;
  bool nudgeAck_ = false;
  // Bytes queued since the last write began, and those of the write under way.
  std::size_t queued_ = 0;
  std::size_t inFlight_ = 0;
  std::deque<ChannelId> accepted_;
  std::optional<SessionEnded> ended_;
};

}  // namespace ssh
