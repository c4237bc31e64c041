#pragma once
// User authentication of the client (RFC 4252): the "ssh-userauth" service, "none" first (a node
// that needs no key says so, one that does lists what it takes), then publickey with a signature
// at once (no query without one first: a round trip less). Banners are read and dropped.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "ssh/auth_key.h"
#include "ssh/payload_sink.h"

namespace ssh {

class UserAuth {
 public:
  enum class Outcome { Pending, Success, Failed };

  UserAuth(std::string user, std::shared_ptr<const AuthKey> key)
      : user_(std::move(user)), key_(std::move(key)) {}

  void start(PayloadSink& sink, ByteView sessionId, const std::vector<std::string>& serverSigAlgs);
  // One payload from the node while authenticating; Failed carries the reason in failure().
  Outcome handle(ByteView payload, PayloadSink& sink);
  const common::Error& failure() const { return failure_; }

 private:
  enum class Step { ServiceRequested, NoneSent, PublicKeySent, Done };
  Outcome fail(common::Error why);
  Outcome notAccepted();
  Outcome sendPublicKey(PayloadSink& sink);

  std::string user_;
  std::shared_ptr<const AuthKey> key_;
  Bytes sessionId_;
  std::vector<std::string> serverSigAlgs_;
  Step step_ = Step::ServiceRequested;
  int banners_ = 0;
  common::Error failure_;
};

}  // namespace ssh
