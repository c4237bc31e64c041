/*
 * Runs the client side of an SSH session above the transport: user authentication, one remote
 * forward with its keep-alive, and the channels the node opens for it. Payloads enter through
 * handle, which routes them by stage_, and answers leave through the sink. Times are passed in by
 * the caller, and observers are told when a channel can be read or written again. start must come
 * before the first handle, and requestForward works only once authentication has succeeded. A
 * protocol error goes through fail, which ends every channel and keeps the reason for later calls.
 */
#include "ssh/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "channel_buffer.h"
#include "ssh/keepalive_request.h"
#include "ssh/service_messages.h"
#include "transport_messages.h"
#include "user_auth.h"

namespace ssh {

namespace {
constexpr std::string_view kForwardedTcpip = "forwarded-tcpip";
constexpr std::string_view kTcpipForward = "tcpip-forward";
constexpr std::string_view kCancelTcpipForward = "cancel-tcpip-forward";
// Counted from the last keep-alive reply, not from the request: with an interval of 15 s the
// session is given up 45 s after that reply.
constexpr int kUnansweredIntervals = 3;
// One write puts at most this much of a channel's data into the output: the others get their turn.
constexpr std::size_t kMaxWrite = 256 * 1024;
// Our data packets stay within what every node takes, whatever larger maximum it offers.
constexpr uint32_t kMaxSendPacket = 32 * 1024;

// The fixed-size messages of the data path are built on the stack.
void putUint32(uint8_t* at, uint32_t value) {
  // Big-endian, as SSH writes integers: 258 becomes 00 00 01 02. The caller provides room for four
  // bytes.
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// The message numbers of the service layers that this client knows; the node gets UNIMPLEMENTED
// for any other (RFC 4253 section 11.4), and the session goes on.
bool known(uint8_t number) {
  using namespace service;
  // Authentication numbers belong here although they mean nothing after success: a late one must
  // reach handleConnection, which ignores it, and not be answered UNIMPLEMENTED.
  switch (number) {
    case kServiceRequest:
    case kServiceAccept:
    case kUserauthRequest:
    case kUserauthFailure:
    case kUserauthSuccess:
    case kUserauthBanner:
    case kUserauthPkOk:
    case kGlobalRequest:
    case kRequestSuccess:
    case kRequestFailure:
    case kChannelOpen:
    case kChannelOpenConfirmation:
    case kChannelOpenFailure:
    case kChannelWindowAdjust:
    case kChannelData:
    case kChannelExtendedData:
    case kChannelEof:
    case kChannelClose:
    case kChannelRequest:
    case kChannelSuccess:
    case kChannelFailure:
      return true;
    default:
      return false;
  }
}

// What the node sends us. Draining means no more will come but the reader has not been told yet;
// read moves it to Closed when it reports the end.
enum class Input { Open, Draining, Closed };
enum class Output { Open, Closed };

std::string_view name(Input s) {
  switch (s) {
    case Input::Open:
      return "open";
    case Input::Draining:
      return "draining";
    case Input::Closed:
      return "closed";
  }
  return "?";
}
std::string_view name(Output s) {
  return s == Output::Open ? "open" : "closed";
}
}  // namespace

// One forwarded connection. Its two directions end separately, and the entry stays in the map
// until CLOSE has gone both ways and the owner has released it, or until the session is over and
// it is released. An id therefore keeps its meaning while messages for it may still arrive.
struct Protocol::Channel {
  // The node's packet maximum is cut to ours: an offer of 65536 becomes 32768, one of 16384 stays.
  Channel(ChannelId ownId, uint32_t remoteId, uint32_t window, uint32_t maxPacket, const WindowLimits& limits,
          WindowBudget& budget, ConnectionGate::Ticket place)
      : id(ownId),
        remote(remoteId),
        peerWindow(window),
        peerMaxPacket(std::min(maxPacket, kMaxSendPacket)),
        receive(limits, budget),
        ticket(std::move(place)) {}

  // Our number for the channel, which the node names in its messages; remote is the node's number,
  // which ours to it must carry.
  ChannelId id;
  uint32_t remote;
  Input input = Input::Open;
  Output output = Output::Open;
  bool closeSent = false;
  bool closeReceived = false;
  // The owner has let go: reads report the end from here on and no observer is called.
  bool released = false;
  // Set when write could take nothing, and cleared before the observer is told, so that a write
  // made from the callback can block anew.
  bool writeBlocked = false;
  bool cutShort = false;  // the session ended before the node ended the input
  uint32_t peerWindow;    // what the node lets us send
  uint32_t peerMaxPacket;
  ReceiveWindow receive;
  // Received and not read yet; at most the window.
  ChannelBuffer kept;
  // Not owned. Whoever attached it must detach it or release the channel before it is destroyed.
  ChannelObserver* observer = nullptr;
  // The channel's place in the gate, held for as long as the channel exists.
  ConnectionGate::Ticket ticket;

  // State changes are logged at debug, as a trace of each channel's end.
  void setInput(Input next, ostrellogging::Logger& logger) {
    if (ostrellogging::verbose()) logger.Debugf("channel {}: input {} -> {}", id, name(input), name(next));
    input = next;
  }
  void setOutput(Output next, ostrellogging::Logger& logger) {
    if (ostrellogging::verbose()) logger.Debugf("channel {}: output {} -> {}", id, name(output), name(next));
    output = next;
  }
};

// budget_ is built from settings_, so settings_ has to stay declared before it in the class.
Protocol::Protocol(ProtocolSettings settings, PayloadSink& sink)
    : settings_(std::move(settings)), sink_(sink), budget_(settings_.windows.total) {
  if (!settings_.logger) settings_.logger = &ostrellogging::_log;
}

// Defined here because deleting the channels needs the complete Channel type.
Protocol::~Protocol() = default;

void Protocol::start(ByteView sessionId, const std::vector<std::string>& serverSigAlgs) {
  auth_ = std::make_unique<UserAuth>(settings_.user, settings_.key);
  stage_ = Stage::Authenticating;
  auth_->start(sink_, sessionId, serverSigAlgs);
}

// The reason is stored before end calls the observers, so a handle or tick made from their
// callbacks already returns it.
common::Error Protocol::fail(common::Error why) {
  ended_ = std::move(why);
  end();
  return ended_;
}

// Takes one decrypted message. An error returned here is final: each later call returns it again
// without looking at its payload.
common::Error Protocol::handle(ByteView payload, Clock::time_point now) {
  if (ended_) return ended_;
  if (payload.empty()) return fail(common::errorf("ssh: protocol error: an empty message"));
  // Idle is left to the switch, where any message at all is an error.
  if (stage_ != Stage::Idle && stage_ != Stage::Ended && !known(payload[0])) {
    if (ostrellogging::verbose())
      settings_.logger->Debugf("ssh: message {} from the node is unknown here, answered as such", payload[0]);
    sink_.unimplemented();
    return {};
  }
  switch (stage_) {
    case Stage::Idle:
      return fail(common::errorf("ssh: protocol error: message {} before authentication", payload[0]));
    case Stage::Authenticating:
      switch (auth_->handle(payload, sink_)) {
        case UserAuth::Outcome::Pending:
          return {};
        case UserAuth::Outcome::Success:
          stage_ = Stage::Connected;
          return {};
        case UserAuth::Outcome::Failed:
          return fail(auth_->failure());
      }
      return {};
    case Stage::Connected:
      return handleConnection(payload, now);
    case Stage::Ended:
      return ended_;
  }
  return {};
}

// Null for an id never given out or already gone. The pointer lasts until settle or end erases the
// channel.
Protocol::Channel* Protocol::find(ChannelId id) {
  const auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

// Sends the five-byte messages that hold just a number and a channel: for node channel 3 the
// number is followed by 00 00 00 03. After the session's end it sends nothing, so callers need not
// check the stage.
void Protocol::sendRecipientOnly(uint8_t number, uint32_t recipient) {
  if (stage_ == Stage::Ended) return;
  std::array<uint8_t, 5> m{number};
  putUint32(&m[1], recipient);
  sink_.send({m});
}

// Handles messages after authentication. A malformed message or one for an unknown channel ends
// the session, since both sides then no longer agree on its state.
common::Error Protocol::handleConnection(ByteView payload, Clock::time_point now) {
  const uint8_t number = payload[0];
  auto unknownChannel = [&](uint32_t id) {
    return fail(
        common::errorf("ssh: protocol error: message {} for channel {}, which is not open", number, id));
  };
  auto malformed = [&] { return fail(common::errorf("ssh: protocol error: malformed message {}", number)); };
  switch (number) {
    case service::kGlobalRequest: {
      const auto m = service::parseGlobalRequest(payload);
      if (!m) return malformed();
      // Nothing the node may ask of a client is done here: every request that wants a reply is
      // told no (the node's "hostkeys-00@openssh.com" wants none).
      if (m->wantReply) sink_.send({std::array<uint8_t, 1>{service::kRequestFailure}});
      return {};
    }
    case service::kRequestSuccess:
    case service::kRequestFailure:
      return handleGlobalReply(payload, now);
    case service::kChannelOpen:
      return handleOpen(payload);
    case service::kChannelData:
    case service::kChannelExtendedData:
      return handleData(payload, now);
    case service::kChannelWindowAdjust: {
      const auto m = service::parseWindowAdjust(payload);
      if (!m) return malformed();
      Channel* c = find(m->recipient);
      if (!c) return unknownChannel(m->recipient);
      // A window beyond 2^32 - 1 is the node's mistake, not a reason to end (RFC 4254 section 5.2).
      c->peerWindow = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{c->peerWindow} + m->bytes, std::numeric_limits<uint32_t>::max()));
      // An adjustment of zero bytes wakes nobody, as the writer would only block again.
      if (c->writeBlocked && m->bytes > 0) {
        c->writeBlocked = false;
        if (c->observer) c->observer->onChange();
      }
      return {};
    }
    case service::kChannelEof: {
      const auto id = service::parseRecipient(payload);
      if (!id || payload.size() != 5) return malformed();
      Channel* c = find(*id);
      if (!c) return unknownChannel(*id);
      // A repeated EOF, or one after CLOSE, changes nothing. Data already kept stays readable
      // while the input drains.
      if (c->input == Input::Open && !c->closeReceived) {
        c->setInput(Input::Draining, *settings_.logger);
        if (c->observer) c->observer->onChange();
      }
      return {};
    }
    case service::kChannelClose: {
      const auto id = service::parseRecipient(payload);
      if (!id || payload.size() != 5) return malformed();
      Channel* c = find(*id);
      // The entry can outlive the node's CLOSE while its owner still reads, so a second CLOSE is
      // caught by the flag and treated like one for an unknown channel.
      if (!c || c->closeReceived) return unknownChannel(*id);
      c->closeReceived = true;
      if (c->input == Input::Open) c->setInput(Input::Draining, *settings_.logger);
      if (c->output == Output::Open) c->setOutput(Output::Closed, *settings_.logger);
      // A CLOSE has to be answered by ours unless ours went first.
      if (!c->closeSent) sendClose(*c);
      if (c->observer) c->observer->onChange();
      settle(*c);
      return {};
    }
    case service::kChannelRequest: {
      const auto m = service::parseChannelRequest(payload);
      if (!m) return malformed();
      Channel* c = find(m->recipient);
      if (!c) return unknownChannel(m->recipient);
      // No channel request is carried out. One that wants a reply is told no, except after our
      // CLOSE, when nothing more may be sent on the channel.
      if (m->wantReply && !c->closeSent) sendRecipientOnly(service::kChannelFailure, c->remote);
      return {};
    }
    case service::kChannelOpenConfirmation:
    case service::kChannelOpenFailure:
    case service::kChannelSuccess:
    case service::kChannelFailure: {
      // We open no channels and make no channel requests.
      const auto id = service::parseRecipient(payload);
      return fail(common::errorf("ssh: protocol error: unexpected message {} for channel {}", number,
                                 id.value_or(0)));
    }
    default:
      // User authentication messages after its success are ignored (RFC 4252 section 5.1).
      if (ostrellogging::verbose())
        settings_.logger->Debugf("ssh: ignoring message {} from the node", number);
      return {};
  }
}

// Replies carry no id, but they come in the order of the requests, so the oldest entry of pending_
// is the one answered. A reply with nothing pending means the order is lost and ends the session.
common::Error Protocol::handleGlobalReply(ByteView payload, Clock::time_point now) {
  const auto reply = service::parseGlobalReply(payload);
  if (!reply || pending_.empty())
    return fail(common::errorf("ssh: protocol error: a reply to no global request"));
  const Sent sent = pending_.front();
  pending_.pop_front();
  const Clock::duration sample = now - sent.at;
  // The first sample is taken whole, later ones count for an eighth: 80 ms and a sample of 160 ms
  // give (560 + 160) / 8 = 90 ms. Every kind of global request feeds this, and consumed passes the
  // result to the receive window.
  rtt_ = rtt_ == Clock::duration::zero() ? sample : (rtt_ * 7 + sample) / 8;
  // A ping's answer is counted and sampled but leaves the keep-alive timers as they are.
  if (sent.ping) {
    ++pingsAnswered_;
    return {};
  }
  if (sent.kind == Pending::KeepAlive) {
    // Success or failure: a node that does not know our request's name proves it is alive as well.
    keepAliveAwaited_ = false;
    lastReply_ = now;
    keepAliveDue_ = now + settings_.keepAliveInterval;
    return {};
  }
  if (sent.kind == Pending::Cancel) {
    // The port the node listens on, which the cancel named.
    const uint32_t port = forward_ && forward_->ok() ? forward_->value() : forwardPort_;
    cancel_ = reply->success ? common::Error{}
                             : common::errorf("ssh: cancel-tcpip-forward request denied by peer for {}:{}",
                                              forwardHost_, port);
    return {};
  }
  if (!reply->success) {
    forward_ =
        common::errorf("ssh: tcpip-forward request denied by peer for {}:{}", forwardHost_, forwardPort_);
    return {};
  }
  uint32_t bound = forwardPort_;
  // The node names a port only if it was asked to choose one. For a fixed port the requested
  // number stands, whatever the reply holds.
  if (forwardPort_ == 0) {
    FieldReader r(reply->rest);
    const uint32_t chosen = r.uint32();
    if (r.ok()) bound = chosen;
  }
  forward_ = bound;
  // Keep-alive starts with the granted forward, and an interval of zero leaves it off. The due
  // time is now, so the next tick sends the first request.
  if (settings_.keepAliveInterval.count() > 0 && !keepAliveRunning_) {
    keepAliveRunning_ = true;
    keepAliveDue_ = lastReply_ = now;
  }
  return {};
}

// Addresses the refusal by the node's channel number, as no channel of ours exists for it.
void Protocol::refuseOpen(uint32_t sender, uint32_t reason, std::string_view description) {
  Bytes m;
  FieldWriter w(m);
  w.byte(service::kChannelOpenFailure);
  w.uint32(sender);
  w.uint32(reason);
  w.string(description);
  w.string(std::string_view());
  sink_.send({m});
}

// Accepts or refuses a channel the node opens. A refusal costs only that open, whereas a malformed
// message ends the session.
common::Error Protocol::handleOpen(ByteView payload) {
  const auto open = service::parseChannelOpen(payload);
  if (!open) return fail(common::errorf("ssh: protocol error: malformed message {}", payload[0]));
  if (open->type != kForwardedTcpip) {
    refuseOpen(open->sender, service::kUnknownChannelType, "unknown channel type");
    return {};
  }
  // Parsed only to check its form; the addresses in it are not used.
  if (!service::parseForwardedTcpip(open->typeData))
    return fail(common::errorf("ssh: protocol error: malformed message {}", payload[0]));
  // A packet maximum of zero has to be refused here: write cuts data into pieces of that size and
  // would never advance.
  if (!forwardRequested_ || open->maxPacket == 0) {
    refuseOpen(open->sender, service::kAdministrativelyProhibited, "administratively prohibited");
    return {};
  }
  // Released channels still waiting for the node's CLOSE count as well.
  if (channels_.size() >= settings_.maxChannels) {
    refuseOpen(open->sender, service::kAdministrativelyProhibited, "administratively prohibited");
    // Only the first refusal of a run is logged. Three refusals and then an accepted open give one
    // warning and one line that says 3.
    if (refusedOpens_++ == 0)
      settings_.logger->Warningf(
          "Refusing forwarded connections from the node: {} are open, the most one SSH connection may hold",
          settings_.maxChannels);
    return {};
  }
  // The process's room for connections, across all channels.
  ConnectionGate::Ticket ticket;
  // Asked last, so that an open refused on other grounds takes no place in the gate. The ticket
  // assigned here moves into the channel below.
  if (settings_.gate && !(ticket = settings_.gate->enter())) {
    refuseOpen(open->sender, service::kAdministrativelyProhibited, "administratively prohibited");
    return {};  // the gate logs the burst
  }
  if (refusedOpens_ > 0)
    settings_.logger->Infof("Accepting forwarded connections from the node again after refusing {}",
                            std::exchange(refusedOpens_, 0));
  while (channels_.count(nextId_)) ++nextId_;
  // The loop above has stepped over ids still in use, which matters if the counter ever wraps
  // round.
  const ChannelId id = nextId_++;
  auto channel = std::make_unique<Channel>(id, open->sender, open->window, open->maxPacket, settings_.windows,
                                           budget_, std::move(ticket));
  Bytes m;
  FieldWriter w(m);
  // The node's number comes first, then ours, then the window and packet maximum that handleData
  // will hold the node to.
  w.byte(service::kChannelOpenConfirmation);
  w.uint32(open->sender);
  w.uint32(id);
  w.uint32(channel->receive.initial());
  w.uint32(settings_.maxPacket);
  // Sent before accepted_ runs, because that callback may write to or release the channel at once
  // and those messages must follow the confirmation.
  sink_.send({m});
  channels_.emplace(id, std::move(channel));
  if (ostrellogging::verbose())
    settings_.logger->Debugf("channel {}: open (node's channel {}, window {})", id, open->sender,
                             open->window);
  // With nobody to take the channel it is closed again straight away, so none is left without an
  // owner.
  if (accepted_)
    accepted_(id);
  else
    release(id);
  return {};
}

// Checks the data against the channel's state, packet maximum and window, then offers it to the
// observer and keeps what is not taken.
common::Error Protocol::handleData(ByteView payload, Clock::time_point now) {
  const auto m = service::parseChannelData(payload);
  if (!m) return fail(common::errorf("ssh: protocol error: malformed message {}", payload[0]));
  Channel* c = find(m->recipient);
  if (!c)
    return fail(common::errorf("ssh: protocol error: data for channel {}, which is not open", m->recipient));
  if (c->input != Input::Open || c->closeReceived)
    return fail(common::errorf("ssh: protocol error: data on channel {} after its end", c->id));
  if (m->data.size() > settings_.maxPacket)
    return fail(
        common::errorf("ssh: protocol error: a data packet of {} bytes on channel {}, more than its maximum",
                       m->data.size(), c->id));
  // Counted before the drop below, so the node is held to its window even after our CLOSE.
  if (!c->receive.received(static_cast<uint32_t>(m->data.size())))
    return fail(common::errorf("ssh: the node sent more data than a channel's window allows"));
  // After our CLOSE the node may still send what was on its way: dropped.
  if (c->closeSent) return {};
  ByteView rest = m->data;
  if (m->dataType != 0) {
    // A forwarded connection has no other streams: taken as read, so the window stays open.
    consumed(*c, rest.size(), now);
    return {};
  }
  // The observer gets data directly only when nothing older is kept; otherwise the new bytes would
  // overtake the old. The minimum guards against an observer that reports more than it was given.
  if (c->observer && c->kept.empty()) {
    const std::size_t taken = std::min(c->observer->onData(rest), rest.size());
    rest = rest.subspan(taken);
    if (taken > 0) consumed(*c, taken, now);
  }
  // Kept bytes are not reported as consumed until read takes them, so a slow reader holds the node
  // back through the window.
  if (!rest.empty()) c->kept.append(rest);
  return {};
}

// Records bytes as read and grants the node more window when the receive window says so. The
// record is made even if no message follows; a node that has ended its input, or a closed channel,
// needs no more window.
void Protocol::consumed(Channel& c, std::size_t bytes, Clock::time_point now) {
  const uint32_t adjust = c.receive.consumed(bytes, now, rtt_);
  if (adjust == 0 || c.input != Input::Open || c.closeSent || c.closeReceived || stage_ == Stage::Ended)
    return;
  std::array<uint8_t, 9> m{service::kChannelWindowAdjust};
  putUint32(&m[1], c.remote);
  putUint32(&m[5], adjust);
  sink_.send({m});
}

// A null observer detaches, and an unknown id is ignored. Data already kept is not announced, so
// the caller should check readable after attaching.
void Protocol::attach(ChannelId id, ChannelObserver* observer) {
  if (Channel* c = find(id)) c->observer = observer;
}

// Gives kept bytes first and the end only after them: a count with false is data, zero with false
// means nothing yet, zero with true is the end. The last value tells whether the session broke off
// before the node had ended its input. The buffer needs room for at least one byte, since taking
// none is understood as nothing kept.
Protocol::ReadResult Protocol::read(ChannelId id, std::span<uint8_t> into, Clock::time_point now) {
  Channel* c = find(id);
  if (!c || c->released) return {0, true};
  const std::size_t n = c->kept.take(into);
  if (n > 0) {
    consumed(*c, n, now);
    return {n, false};
  }
  if (c->input == Input::Open) return {0, false};
  const bool aborted = c->cutShort;
  // The reader now knows of the end. If our output is closed too, settle sends CLOSE; later reads
  // report the end again without another state change.
  if (c->input == Input::Draining) {
    c->setInput(Input::Closed, *settings_.logger);
    settle(*c);
  }
  return {0, true, aborted};
}

// True whenever read would return something other than "nothing yet". An unknown or released
// channel counts, because read reports its end.
bool Protocol::readable(ChannelId id) const {
  const auto it = channels_.find(id);
  if (it == channels_.end()) return true;
  const Channel& c = *it->second;
  return c.released || !c.kept.empty() || c.input != Input::Open;
}

// Sends as much as the node's window allows and returns the count. Zero with true means the
// channel takes no more data at all; zero with false means try again after onChange.
Protocol::WriteResult Protocol::write(ChannelId id, ByteView data) {
  Channel* c = find(id);
  if (!c || c->output == Output::Closed || c->closeSent || c->closeReceived || stage_ == Stage::Ended)
    return {0, true};
  if (data.empty()) return {0, false};
  // Two things can block a writer: no window, which a window adjustment from the node lifts, and a
  // sink that holds payloads back, which resumeWriters lifts.
  if (c->peerWindow == 0 || sink_.holdingPayloads()) {
    if (!c->writeBlocked) {
      c->writeBlocked = true;
      // Ids of channels unblocked meanwhile (or gone) are dropped before the list outgrows them.
      if (blockedWriters_.size() > 2 * channels_.size() + 16)
        std::erase_if(blockedWriters_, [this](ChannelId other) {
          const Channel* o = find(other);
          return !o || !o->writeBlocked;
        });
      blockedWriters_.push_back(id);
    }
    return {0, false};
  }
  // With 300000 bytes to write, a window of 100000 and packets of 32768, n is 100000 and goes out
  // as three full packets and one of 1696. The caller offers the rest again.
  const std::size_t n = std::min({data.size(), std::size_t{c->peerWindow}, kMaxWrite});
  for (std::size_t offset = 0; offset < n;) {
    const std::size_t chunk = std::min<std::size_t>(n - offset, c->peerMaxPacket);
    std::array<uint8_t, 9> head{service::kChannelData};
    putUint32(&head[1], c->remote);
    putUint32(&head[5], static_cast<uint32_t>(chunk));
    sink_.send({head, data.subspan(offset, chunk)});
    offset += chunk;
  }
  // n is at most peerWindow, so this cannot wrap below zero.
  c->peerWindow -= static_cast<uint32_t>(n);
  return {n, false};
}

// Ends our direction only; the node may go on sending and the owner reading. A second call does
// nothing.
void Protocol::shutdownSend(ChannelId id) {
  Channel* c = find(id);
  if (!c || c->output == Output::Closed) return;
  if (!c->closeSent && !c->closeReceived) sendRecipientOnly(service::kChannelEof, c->remote);
  c->setOutput(Output::Closed, *settings_.logger);
  settle(*c);
}

// The owner gives the channel up: unread data is dropped and CLOSE is sent. The entry stays until
// the node's CLOSE arrives, so that data still on its way is recognised and dropped instead of
// ending the session.
void Protocol::release(ChannelId id) {
  Channel* c = find(id);
  if (!c) return;
  c->released = true;
  c->observer = nullptr;
  c->kept.clear();
  if (!c->closeSent) sendClose(*c);
  settle(*c);
}

// Callers check closeSent first, as a channel may send only one CLOSE. The output is closed with
// it because no data may follow.
void Protocol::sendClose(Channel& c) {
  if (c.output == Output::Open) c.setOutput(Output::Closed, *settings_.logger);
  c.closeSent = true;
  sendRecipientOnly(service::kChannelClose, c.remote);
  if (ostrellogging::verbose()) settings_.logger->Debugf("channel {}: close sent", c.id);
}

// Moves a channel on after any change of state: sends CLOSE once both directions are finished, and
// removes the channel once nothing more can arrive for it and its owner has released it.
void Protocol::settle(Channel& c) {
  if (!c.closeSent && c.input == Input::Closed && c.output == Output::Closed) sendClose(c);
  const bool done = stage_ == Stage::Ended || (c.closeSent && c.closeReceived);
  if (!done || !c.released) return;
  if (ostrellogging::verbose()) settings_.logger->Debugf("channel {}: gone", c.id);
  c.receive.release();
  // This destroys c, so settle must be a caller's last use of the channel.
  channels_.erase(c.id);
}

// Wakes every writer still marked blocked. It is needed when the sink stops holding payloads,
// since no message from the node signals that.
void Protocol::resumeWriters() {
  std::vector<ChannelId> waiting;
  // Swapped out first: a writer woken below may block again at once, and its id then goes into the
  // fresh list instead of the one being walked.
  waiting.swap(blockedWriters_);
  for (ChannelId id : waiting) {
    Channel* c = find(id);
    // A window adjustment may have woken this writer already, or its channel may be gone.
    if (!c || !c->writeBlocked) continue;
    c->writeBlocked = false;
    if (c->observer) c->observer->onChange();
  }
}

// Ends all channels without sending anything. Data already kept can still be read; only then does
// the reader see the end. Later calls do nothing.
void Protocol::end() {
  if (stage_ == Stage::Ended) return;
  stage_ = Stage::Ended;
  keepAliveRunning_ = false;
  // Observers are told after every channel has ended: one may release its channel meanwhile.
  std::vector<ChannelObserver*> told;
  for (auto& [id, c] : channels_) {
    if (c->input == Input::Open) {
      // Only inputs still open are marked: where the node had sent EOF or CLOSE, the data is
      // complete and the end is a normal one.
      c->cutShort = true;
      c->setInput(Input::Draining, *settings_.logger);
    }
    if (c->output == Output::Open) c->setOutput(Output::Closed, *settings_.logger);
    if (c->observer) told.push_back(c->observer);
  }
  // These were waiting only for the node's CLOSE, which can no longer come. The others stay until
  // their owners release them.
  std::erase_if(channels_, [](const auto& entry) { return entry.second->released; });
  for (ChannelObserver* o : told) o->onChange();
}

// Always asks for a reply and records the request in the order sent. Every global request must go
// through here, or handleGlobalReply would match replies to the wrong ones.
void Protocol::sendGlobal(std::string_view requestName, Pending kind, ByteView data, Clock::time_point now) {
  Bytes m;
  FieldWriter w(m);
  w.byte(service::kGlobalRequest);
  w.string(requestName);
  w.boolean(true);
  w.raw(data);
  sink_.send({m});
  pending_.push_back({kind, now});
}

// Sends the request and returns at once; the outcome appears in forward_ when the reply arrives.
void Protocol::requestForward(std::string host, uint32_t port, Clock::time_point now) {
  if (stage_ != Stage::Connected || forwardRequested_) {
    if (!forward_) forward_ = common::errorf("ssh: one remote forward per session");
    return;
  }
  // From here on handleOpen accepts connections. The flag stays set after a denial or a cancel, so
  // no second forward can be requested.
  forwardRequested_ = true;
  forwardHost_ = std::move(host);
  forwardPort_ = port;
  Bytes data;
  FieldWriter w(data);
  w.string(forwardHost_);
  w.uint32(port);
  sendGlobal(kTcpipForward, Pending::Forward, data, now);
}

// Works only on a granted forward and sends at most one request. Open channels are left alone, and
// the answer arrives in cancel_.
void Protocol::cancelForward(Clock::time_point now) {
  if (cancelRequested_) return;
  if (!forward_ || !forward_->ok()) {
    cancel_ = common::errorf("ssh: no remote forward to cancel");
    return;
  }
  cancelRequested_ = true;
  // RFC 4254 section 7.1: the address and the port the node listens on (its choice for port 0).
  Bytes data;
  FieldWriter w(data);
  w.string(forwardHost_);
  // The outer star opens the optional, the inner one the result: the bound port, say 40123 where 0
  // was asked for.
  w.uint32(**forward_);
  sendGlobal(kCancelTcpipForward, Pending::Cancel, data, now);
}

// Drives the keep-alive and should be called by the time nextDue gives. Only one keep-alive
// request is outstanding at a time. With an interval of 15 s and a reply at 100 s, the next
// request goes out at 115 s and the session fails at 145 s.
common::Error Protocol::tick(Clock::time_point now) {
  if (ended_) return ended_;
  if (!keepAliveRunning_) return {};
  if (!keepAliveAwaited_ && now >= keepAliveDue_) {
    sendGlobal(kKeepAliveRequest, Pending::KeepAlive, {}, now);
    keepAliveAwaited_ = true;
  }
  if (keepAliveAwaited_ && now - lastReply_ >= settings_.keepAliveInterval * kUnansweredIntervals) {
    const std::chrono::duration<double> silence = now - lastReply_;
    common::Error lost = common::errorf(
        "ssh: connection lost: no reply to the keep-alive request in {:.3g} s", silence.count());
    settings_.logger->Debug("Got an error when trying to send OOB to SSH connection", lost);
    return fail(std::move(lost));
  }
  return {};
}

// The furthest time point means that no timer is running.
Protocol::Clock::time_point Protocol::nextDue() const {
  if (!keepAliveRunning_) return Clock::time_point::max();
  if (keepAliveAwaited_) return lastReply_ + settings_.keepAliveInterval * kUnansweredIntervals;
  return keepAliveDue_;
}

// Returns the ping's number; it has been answered once pingsAnswered_ reaches that number. Outside
// a connected session nothing is sent and the last number is returned.
uint64_t Protocol::ping(Clock::time_point now) {
  if (stage_ != Stage::Connected) return pingsSent_;
  sendGlobal(kKeepAliveRequest, Pending::KeepAlive, {}, now);
  // Marks the entry sendGlobal has just added, which tells its reply from that of a timed
  // keep-alive.
  pending_.back().ping = true;
  return ++pingsSent_;
}

// Sends filler that the node discards, in pieces of at most 32768 bytes: 70000 becomes two full
// messages and one of 4464. Channel windows are not touched.
void Protocol::sendIgnore(std::size_t bytes) {
  if (stage_ != Stage::Connected) return;
  // What the messages carry is never read: one block of zeros serves them all.
  static const std::array<uint8_t, kMaxSendPacket> kZeros{};
  while (bytes > 0) {
    const auto n = static_cast<uint32_t>(std::min<std::size_t>(bytes, kZeros.size()));
    std::array<uint8_t, 5> head{kMsgIgnore};
    putUint32(head.data() + 1, n);
    sink_.send({head, ByteView(kZeros.data(), n)});
    bytes -= n;
  }
}

}  // namespace ssh
