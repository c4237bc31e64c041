#pragma once
// The service layers of the SSH client over the transport's payloads: user authentication
// (RFC 4252) and the connection protocol (RFC 4254) of a client of one remote forward: the
// "tcpip-forward" request, the "forwarded-tcpip" channels the node opens, their windows both ways,
// EOF and CLOSE, our keep-alive, and a reply to every request of the node that wants one.
//
// Without I/O: the caller hands it each service payload (handle), it sends through a PayloadSink
// (the transport), and time comes from the caller (no timers). Unit tests and fuzzers drive it with
// scripted payloads.
//
// Limits, checked before anything is kept: channels open at once (maxChannels, and a
// ConnectionGate ticket for each), data beyond the window a channel gave (a protocol error: what
// the node may make us hold is bounded by the windows), banners, our global requests in flight.
//
// A channel's life (named as in the debug log):
//   input  (from the node): open -> draining (EOF arrived; the reader takes what is left) -> closed
//   output (to the node):   open -> closed (we sent EOF or CLOSE, or the node closed)
// CLOSE goes once both are closed, when the owner releases the channel, or in reply to the node's;
// the record goes once CLOSE went both ways and the owner released it.
//
// Not thread-safe: one owner calls everything from one thread (the channel's strand).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "ostrellogging/logger.h"
#include "ostrellogging/ostrellogging.h"
#include "ssh/auth_key.h"
#include "ssh/connection_gate.h"
#include "ssh/fields.h"
#include "ssh/payload_sink.h"
#include "ssh/receive_window.h"

namespace ssh {

class UserAuth;

struct ProtocolSettings {
  std::string user;
  // Null: only "none" is tried.
  std::shared_ptr<const AuthKey> key;
  // 0: no keep-alive. It starts once the remote forward is in place.
  std::chrono::milliseconds keepAliveInterval{0};
  // Forwarded channels open at once; the node's opens beyond are refused.
  std::size_t maxChannels = 4096;
  // Where forwarded connections get their place in the whole process (null: no limit).
  std::shared_ptr<ConnectionGate> gate;
  WindowLimits windows;
  // The largest data packet a channel takes from the node.
  uint32_t maxPacket = 32 * 1024;
  // Where refused channels and the keep-alive's end are logged; channel states at debug, when
  // verbose.
  ostrellogging::Logger* logger = &ostrellogging::_log;
};

// Our number of a channel (what the node calls its recipient).
using ChannelId = uint32_t;

// What the owner of a channel (its stream) hears. Called from inside the Protocol's calls, which
// it must not call back from there.
class ChannelObserver {
 public:
  // Data arrived while nothing was kept: the bytes a pending read takes (copied into its buffer
  // now); the rest is kept for read().
  virtual std::size_t onData(ByteView data) = 0;
  // The input ended, the node's window opened, writes may go again, or the channel closed: pending
  // operations try again.
  virtual void onChange() = 0;

 protected:
  ~ChannelObserver() = default;
};

class Protocol {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stage { Idle, Authenticating, Connected, Ended };

  Protocol(ProtocolSettings settings, PayloadSink& sink);
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // Starts user authentication; the transport's first key exchange is done.
  void start(ByteView sessionId, const std::vector<std::string>& serverSigAlgs);
  Stage stage() const { return stage_; }

  // One service payload from the transport. An error ends the session (the caller disconnects):
  // authentication failed, or the node broke the protocol; every later call returns it again.
  common::Error handle(ByteView payload, Clock::time_point now);

  // Asks the node to listen on host:port and forward its connections here (Connected only).
  void requestForward(std::string host, uint32_t port, Clock::time_point now);
  // The port the node listens on, or its refusal; nothing while the answer is awaited.
  const std::optional<common::Result<uint32_t>>& forwardResult() const { return forward_; }
  // Asks the node to stop listening for the forward in place ("cancel-tcpip-forward", RFC 4254
  // section 7.1), so that it opens no new channels; the open ones go on. Once only.
  void cancelForward(Clock::time_point now);
  // No error once the node cancelled the forward, its refusal, or that there was none to cancel;
  // nothing while the answer is awaited.
  const std::optional<common::Error>& cancelResult() const { return cancel_; }

  // The keep-alive: sends its request when due. An error once no reply came for three intervals:
  // the connection is lost.
  common::Error tick(Clock::time_point now);
  // When tick() must be called at the latest (max(): not needed).
  Clock::time_point nextDue() const;
  // The round trip of our global requests (zero until one was answered).
  Clock::duration roundTrip() const { return rtt_; }

  // --- Measuring the path (the doctor).
  // Sends the keep-alive request outside its cadence (Connected only); its number: it has been
  // answered once pingsAnswered() reaches it. Success and failure alike count as the answer.
  uint64_t ping(Clock::time_point now);
  uint64_t pingsAnswered() const { return pingsAnswered_; }
  // Queues IGNORE messages (RFC 4253 section 11.2) carrying `bytes` in all, in packets no larger
  // than a data packet. Unbounded here: the caller bounds what it queues.
  void sendIgnore(std::size_t bytes);

  // --- Channels. A new one is handed to `accepted` (set before the forward); its owner attaches
  // an observer and releases it when done. Calls for a channel that is gone do nothing.
  void onAccepted(std::function<void(ChannelId)> accepted) { accepted_ = std::move(accepted); }
  void attach(ChannelId id, ChannelObserver* observer);
  struct ReadResult {
    std::size_t bytes = 0;
    bool ended = false;    // with 0 bytes: the end of the input (EOF, CLOSE, or the session ended)
    bool aborted = false;  // with ended: the session ended before the node's EOF or CLOSE
  };
  ReadResult read(ChannelId id, std::span<uint8_t> into, Clock::time_point now);
  // read() would give bytes or the end now.
  bool readable(ChannelId id) const;
  struct WriteResult {
    std::size_t bytes = 0;
    bool closed = false;  // with 0 bytes: nothing more can be written
  };
  // Sends what the node's window and the sink take now; 0 bytes: try again after onChange().
  WriteResult write(ChannelId id, ByteView data);
  // Sends EOF: nothing more will be written.
  void shutdownSend(ChannelId id);
  // The owner is done with the channel: CLOSE goes (if it has not), unread data is dropped.
  void release(ChannelId id);
  // The sink takes payloads again: the writes that waited for it try again.
  void resumeWriters();
  // The session ended: every channel's input ends and its writes fail.
  void end();

  std::size_t openChannels() const { return channels_.size(); }

 private:
  struct Channel;
  enum class Pending { Forward, KeepAlive, Cancel };

  common::Error fail(common::Error why);
  common::Error handleConnection(ByteView payload, Clock::time_point now);
  common::Error handleGlobalReply(ByteView payload, Clock::time_point now);
  common::Error handleOpen(ByteView payload);
  common::Error handleData(ByteView payload, Clock::time_point now);
  void refuseOpen(uint32_t sender, uint32_t reason, std::string_view description);
  Channel* find(ChannelId id);
  void consumed(Channel& c, std::size_t bytes, Clock::time_point now);
  void sendClose(Channel& c);
  // Closes what can be closed now, and forgets the channel once it is done with.
  void settle(Channel& c);
  void sendGlobal(std::string_view name, Pending kind, ByteView data, Clock::time_point now);
  void sendRecipientOnly(uint8_t number, uint32_t recipient);

  ProtocolSettings settings_;
  PayloadSink& sink_;
  std::unique_ptr<UserAuth> auth_;
  Stage stage_ = Stage::Idle;
  common::Error ended_;
  std::function<void(ChannelId)> accepted_;

  // Our global requests awaiting their reply, oldest first (replies come in order), and when each
  // went (the round trip).
  struct Sent {
    Pending kind;
    Clock::time_point at;
    bool ping = false;  // a keep-alive of ping(), outside the cadence
  };
  std::deque<Sent> pending_;
  bool forwardRequested_ = false;
  std::string forwardHost_;
  uint32_t forwardPort_ = 0;
  std::optional<common::Result<uint32_t>> forward_;
  bool cancelRequested_ = false;
  std::optional<common::Error> cancel_;
  Clock::duration rtt_{};

  // The keep-alive: the next request is due at keepAliveDue_; silence is counted from lastReply_.
  bool keepAliveRunning_ = false;
  bool keepAliveAwaited_ = false;
  Clock::time_point keepAliveDue_{};
  Clock::time_point lastReply_{};

  WindowBudget budget_;
  std::unordered_map<ChannelId, std::unique_ptr<Channel>> channels_;
  ChannelId nextId_ = 0;
  // Channels whose write took nothing (window or sink): told when that changes.
  std::vector<ChannelId> blockedWriters_;
  // Opens refused since the last one accepted (one line per burst).
  uint64_t refusedOpens_ = 0;
  // ping(): requests sent and answered.
  uint64_t pingsSent_ = 0;
  uint64_t pingsAnswered_ = 0;
};

}  // namespace ssh
