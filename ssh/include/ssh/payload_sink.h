#pragma once
// Where the service layers' payloads go: the transport in a session, a recorder in tests.
#include <initializer_list>

#include "ssh/fields.h"

namespace ssh {

class PayloadSink {
 public:
  // Queues one payload, the concatenation of `parts`.
  virtual void send(std::initializer_list<ByteView> parts) = 0;
  // True while payloads should wait (a key exchange, or much output not yet written): channel data
  // is held back then, and the writers retry once Protocol::resumeWriters() is called.
  virtual bool holdingPayloads() const = 0;
  // Answers the node's payload being handled with UNIMPLEMENTED, which carries that packet's
  // sequence number (RFC 4253 section 11.4): its message number is not one this client knows.
  virtual void unimplemented() = 0;

 protected:
  ~PayloadSink() = default;
};

}  // namespace ssh
