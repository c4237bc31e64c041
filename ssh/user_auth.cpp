#include "user_auth.h"

#include <algorithm>

#include "ssh/service_messages.h"

namespace ssh {

namespace {
constexpr std::string_view kUserauth = "ssh-userauth";
constexpr std::string_view kConnection = "ssh-connection";
// A node may send banners before its answer; more than this is not a banner but a flood.
constexpr int kMaxBanners = 32;
}  // namespace

void UserAuth::start(PayloadSink& sink, ByteView sessionId, const std::vector<std::string>& serverSigAlgs) {
  sessionId_.assign(sessionId.begin(), sessionId.end());
  serverSigAlgs_ = serverSigAlgs;
  Bytes request;
  FieldWriter w(request);
  w.byte(service::kServiceRequest);
  w.string(kUserauth);
  sink.send({request});
  step_ = Step::ServiceRequested;
}

UserAuth::Outcome UserAuth::fail(common::Error why) {
  step_ = Step::Done;
  failure_ = std::move(why);
  return Outcome::Failed;
}

UserAuth::Outcome UserAuth::notAccepted() {
  return fail(common::errorf("ssh: unable to authenticate as {}: no offered method was accepted", user_));
}

UserAuth::Outcome UserAuth::handle(ByteView payload, PayloadSink& sink) {
  if (step_ == Step::Done) return failure_ ? Outcome::Failed : Outcome::Success;
  const uint8_t number = payload.empty() ? 0 : payload[0];
  if (number == service::kUserauthBanner) {
    if (!service::parseUserauthBanner(payload))
      return fail(common::errorf("ssh: authentication failed: malformed banner"));
    if (++banners_ > kMaxBanners)
      return fail(common::errorf("ssh: authentication failed: more than {} banners", kMaxBanners));
    return Outcome::Pending;
  }
  if (step_ == Step::ServiceRequested) {
    const auto accept = service::parseServiceAccept(payload);
    if (!accept || accept->service != kUserauth)
      return fail(
          common::errorf("ssh: authentication failed: the node did not accept the {} service", kUserauth));
    Bytes request;
    FieldWriter w(request);
    w.byte(service::kUserauthRequest);
    w.string(user_);
    w.string(kConnection);
    w.string(std::string_view("none"));
    sink.send({request});
    step_ = Step::NoneSent;
    return Outcome::Pending;
  }
  if (number == service::kUserauthSuccess) {
    if (payload.size() != 1) return fail(common::errorf("ssh: authentication failed: malformed success"));
    step_ = Step::Done;
    return Outcome::Success;
  }
  if (number != service::kUserauthFailure)
    return fail(common::errorf("ssh: authentication failed: unexpected message {} from the node", number));
  const auto failure = service::parseUserauthFailure(payload);
  if (!failure) return fail(common::errorf("ssh: authentication failed: malformed failure"));
  // One key, one try: a refusal of it, or a partial success that asks for more than it, ends here.
  if (step_ == Step::PublicKeySent || !key_) return notAccepted();
  if (std::find(failure->methods.begin(), failure->methods.end(), "publickey") == failure->methods.end())
    return notAccepted();
  return sendPublicKey(sink);
}

UserAuth::Outcome UserAuth::sendPublicKey(PayloadSink& sink) {
  const std::string algorithm = key_->signatureAlgorithm(serverSigAlgs_);
  const Bytes& blob = key_->publicKeyBlob();
  // The request without its signature, which signs it behind the session identifier (section 7).
  Bytes request;
  FieldWriter w(request);
  w.byte(service::kUserauthRequest);
  w.string(user_);
  w.string(kConnection);
  w.string(std::string_view("publickey"));
  w.boolean(true);
  w.string(algorithm);
  w.string(blob);
  Bytes signed_;
  FieldWriter s(signed_);
  s.string(sessionId_);
  s.raw(request);
  auto signature = key_->sign(algorithm, signed_);
  if (!signature) return fail(common::errorf("ssh: authentication failed: {}", signature.error()));
  w.string(*signature);
  sink.send({request});
  step_ = Step::PublicKeySent;
  return Outcome::Pending;
}

}  // namespace ssh
