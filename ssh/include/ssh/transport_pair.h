#pragma once
// An SSH client session carried over a byte stream that the caller owns (a channel's TLS stream), on
// the caller's Asio executor, with no thread of its own. The caller relays wire() to its stream.
// libssh 0.10 only talks through a descriptor, so it sits on one end of a socketpair: its output goes
// through the pair, and so does the server's identification line. Everything after that line is
// fed to libssh's packet layer from memory, in blocks as large as arrived, instead of through the
// pair's 4 KiB reads. Its output is held during a round of work and leaves at its end, in one send
// for all channels (held_output.h). Why libssh and how it is driven: docs/ssh-layer.md.
//
// Everything here runs on the executor's single thread: call every member from it, and keep the
// transport alive until its channels are gone.
#include <libssh/callbacks.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "monitor/counters.h"
#include "netUtils/unique_fd.h"
#include "netio/completion.h"
#include "ostrellogging/logger.h"
#include "ostrellogging/ostrellogging.h"
#include "ssh/auth.h"
#include "ssh/connection_gate.h"
#include "ssh/keepalive.h"
#include "ssh/libssh_handles.h"
#include "ssh/wire.h"

namespace ssh {

class PairTransport;

// Channels are kept in intrusive lists: leaving one costs nothing, whatever the number of channels.
using ChannelHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One connection the server forwarded to us. At most one read and one write pending at a time; their
// handlers run on the transport's executor, never inside the call that started them: the transport
// calls them once its round of work is over. The SSH window is the back-pressure: data is taken
// from libssh only for a pending read (an unread channel leaves the peer's window closed), and a
// write sends only as far as the peer's window reaches.
class ForwardedChannel {
 public:
  using Handler = netio::Completion;

  ~ForwardedChannel();
  ForwardedChannel(const ForwardedChannel&) = delete;
  ForwardedChannel& operator=(const ForwardedChannel&) = delete;

  // Completes with some bytes, or with boost::asio::error::eof once the peer sent EOF.
  void read_some(boost::asio::mutable_buffer buffer, Handler handler);
  // Completes (with no bytes) once read_now has bytes or the end to give; takes the read's place.
  void wait_readable(Handler handler);
  // What arrived, without waiting: the bytes taken, or 0 with would_block, eof or a failure.
  size_t read_now(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);
  // Sends what the peer's window takes now, without waiting: the bytes taken (0 with would_block
  // while the window or the pair is full), or a failure.
  size_t write_now(boost::asio::const_buffer buffer, boost::system::error_code& ec);
  // Completes with the number of bytes sent (at least one).
  void write_some(boost::asio::const_buffer buffer, Handler handler);
  // Sends EOF: nothing more will be written.
  void shutdown();
  // Closes the channel: pending and later operations end (a read with eof, a write with broken_pipe).
  void close();
  // Where the bytes it carries are counted (may be null); must outlive the channel.
  void countInto(monitor::ChannelCounters* counters) { counters_ = counters; }

 private:
  friend class PairTransport;
  ForwardedChannel(PairTransport& transport, ChannelHandle channel, ConnectionGate::Ticket ticket);
  // Completes whatever libssh allows now; true when something moved.
  bool service();
  // Fails the pending operations with `why` (posted).
  void failPending(boost::system::error_code why);
  // The peer's EOF or close arrived: readable from now on, whatever the reads take.
  void markEnded() {
    ended_ = readable_ = true;
    wake();
  }
  // Something happened that a pending operation may wait for: serviced in the next pass.
  void wake();

  boost::asio::any_io_executor executor_;
  PairTransport* transport_;       // null once the transport is gone (the session freed the channel)
  ConnectionGate::Ticket ticket_;  // the connection's place in the process, held while it lives
  ChannelHandle channel_;
  monitor::ChannelCounters* counters_ = nullptr;
  ChannelHook allHook_;     // in the transport's channels_ while both live
  ChannelHook workHook_;    // in the transport's work_ while it waits for its service
  ChannelHook windowHook_;  // in the transport's windowWaiters_ while its write waits for the window
  // Set by libssh's callbacks when data, EOF or close arrived. ssh_channel_poll on an empty channel
  // reads the socket itself (a poll and a recv per idle channel per wake-up), so only marked channels
  // are polled.
  ssh_channel_callbacks_struct callbacks_{};
  bool readable_ = true;
  bool ended_ = false;
  bool waitOnly_ = false;  // the pending read only waits: nothing is taken
  uint32_t window_ = 0;    // the peer's window for our writes, as last seen
  boost::asio::mutable_buffer readBuffer_;
  Handler readHandler_;
  boost::asio::const_buffer writeBuffer_;
  Handler writeHandler_;
};

class PairTransport {
 public:
  struct Settings {
    std::string user;
    // Fastest first: with AES-NI, AES-GCM beat chacha20-poly1305 and every CTR+HMAC pair.
    std::string ciphers =
        "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-ctr";
    // 0: no keep-alive. It starts once the remote forward is in place.
    std::chrono::milliseconds keepAliveInterval{0};
    // Where the keep-alive's end and refused channels are logged.
    ostrellogging::Logger* logger = &ostrellogging::_log;
    // Forwarded channels open at once; the server's requests beyond are refused. libssh finds the
    // channel of every packet by walking all of them, so this also bounds the cost of a packet.
    size_t maxChannels = 4096;
    // Where forwarded connections get their place in the whole process (may be null: no limit).
    std::shared_ptr<ConnectionGate> gate{};
  };
  using Done = std::function<void(common::Error)>;
  using Accept = std::function<void(std::unique_ptr<ForwardedChannel>)>;

  // Builds the session and its socketpair; errors as values (socketpair, libssh settings). Without
  // `auth` (no usable key) authentication fails.
  static common::Error create(const boost::asio::any_io_executor& executor, Settings settings,
                              AuthMethod auth, std::unique_ptr<PairTransport>& out);
  ~PairTransport();
  PairTransport(const PairTransport&) = delete;
  PairTransport& operator=(const PairTransport&) = delete;

  // The node's side: relay it to and from the node's stream; close it when that stream ends, and
  // the session ends with "connection lost" once libssh has had what arrived before.
  Wire& wire() { return wire_; }

  // Key exchange and public-key authentication.
  void start(Done done);
  // Asks the server to listen on host:port and forward its connections here. One forward per
  // session: the keep-alive starts after it (libssh has one global request in flight at a time).
  void requestForward(std::string host, int port, Done done);
  void onForwardedChannel(Accept accept) { accept_ = std::move(accept); }
  // Called once when the session ends after start() succeeded (connection lost, keep-alive unanswered).
  void onClosed(Done closed) { closed_ = std::move(closed); }

 private:
  friend class ForwardedChannel;
  enum class Phase { Idle, Connecting, Authenticating, Ready, Forwarding, Ended };

  PairTransport(const boost::asio::any_io_executor& executor, Settings settings, AuthMethod auth);
  // Runs every step that libssh can make now, then waits on its descriptor; posted, so handlers and
  // callers never reenter it.
  void schedule();
  void drive();
  // Calls the handlers of the channel operations that drive() completed, last: a handler may start
  // the next operation or drop its channel, and libssh is not in the middle of anything then.
  void completeReady();
  void step();
  void pump();
  // Ends the session when libssh has lost it, or `failed` says a call of it did; true then.
  bool endIfLost(bool failed);
  // Sends the output libssh held during the round; false when the session ended.
  bool flushOutput();
  // A channel may hand libssh more data in this round.
  bool mayHoldOutput() const;
  void armWaits();
  void armKeepAlive();
  // While a keep-alive reply is awaited: takes it from the packets that came in.
  void collectKeepAliveReply();
  void end(common::Error why);
  // Moves what the node sent on to libssh; true when libssh took some of it.
  bool feedInput();
  // Writes the start of the input, up to the server's identification line, into the pair; true
  // when some went.
  bool passBanner();
  // Bytes libssh has taken in, through the pair or from memory.
  uint64_t received() const { return counter_.in_bytes + fed_; }
  static int onMessage(ssh_session session, ssh_message message, void* self);
  // The server asks to open a forwarded channel: accepted (handed out after the packet loop) or
  // refused for want of room.
  void openRequested(ssh_message message);

  boost::asio::any_io_executor executor_;
  Settings settings_;
  AuthMethod auth_;
  SessionHandle session_;
  Wire wire_;
  // Our end of the pair, for writing the identification line to libssh; closed (empty) once the
  // node's stream ended.
  netUtils::UniqueFd toLibssh_;
  // What the node sent and libssh has not taken yet, from inputStart_ on.
  std::vector<char> input_;
  size_t inputStart_ = 0;
  // The identification line went through the pair (`pairBytes_` bytes in all); libssh reads the
  // rest from memory once it has read those.
  bool bannerPassed_ = false;
  std::string bannerLine_;  // the start of the line being passed
  uint64_t pairBytes_ = 0;
  uint64_t fed_ = 0;                                  // bytes fed from memory
  boost::asio::posix::stream_descriptor sessionEnd_;  // a dup of libssh's end, only waited on
  boost::asio::steady_timer keepAliveTimer_;
  std::unique_ptr<KeepAlive> keepAlive_;
  ssh_counter_struct counter_{};
  Phase phase_ = Phase::Idle;
  Done pending_;
  std::string forwardHost_;
  int forwardPort_ = 0;
  Accept accept_;
  Done closed_;
  struct Accepted {
    ssh_channel channel;
    ConnectionGate::Ticket ticket;
  };
  std::vector<Accepted> accepted_;
  template <ChannelHook ForwardedChannel::*Hook>
  using ChannelList =
      boost::intrusive::list<ForwardedChannel,
                             boost::intrusive::member_hook<ForwardedChannel, ChannelHook, Hook>,
                             boost::intrusive::constant_time_size<false>>;
  ChannelList<&ForwardedChannel::allHook_> channels_;
  // The channels that something happened to since their last service: a pass over the channels
  // visits only these, so idle channels cost a round nothing.
  ChannelList<&ForwardedChannel::workHook_> work_;
  // Channels whose write waits for the server to open their window. libssh 0.10 tells of no window
  // adjustment, so these are serviced again whenever input arrived.
  ChannelList<&ForwardedChannel::windowHook_> windowWaiters_;
  size_t channelCount_ = 0;  // in channels_
  // Channel opens refused since the last one accepted (one line per burst of them).
  uint64_t refusedOpens_ = 0;
  // Channel operations completed in this round, and their results: called at its end, with no
  // post of their own (the handlers run on this executor already).
  struct Ready {
    netio::Completion handler;
    boost::system::error_code ec;
    size_t bytes;
  };
  std::vector<Ready> ready_;
  bool scheduled_ = false, waitingRead_ = false, waitingWrite_ = false;
  bool triedNone_ = false, authenticated_ = false;
  // The server opened a channel's window for our writes (see pump()).
  bool windowOpened_ = false;
  // Channel data went out since the last pump's end (see pump()).
  bool sentData_ = false;
  // libssh's output is held during a round and sent at its end (held_output.h): the channel data
  // held so far; the pair was too full to take all of it; a write waits for the next round.
  size_t heldBytes_ = 0;
  bool outputBlocked_ = false;
  bool outputDeferred_ = false;
  // libssh took data beyond a channel's window (libssh_setup.h).
  bool windowOverrun_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ssh
