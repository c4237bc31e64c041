#include "ssh/auth_key.h"
#include "ssh/user_key.h"

namespace ssh {

namespace {
class UserKeyAuth final : public AuthKey {
 public:
  explicit UserKeyAuth(std::shared_ptr<const UserKey> key) : key_(std::move(key)) {}
  const Bytes& publicKeyBlob() const override { return key_->publicKeyBlob(); }
  std::string signatureAlgorithm(const std::vector<std::string>& serverSigAlgs) const override {
    return key_->signatureAlgorithm(serverSigAlgs);
  }
  common::Result<Bytes> sign(std::string_view algorithm, ByteView data) const override {
    return key_->sign(algorithm, data);
  }

 private:
  std::shared_ptr<const UserKey> key_;
};
}  // namespace

std::shared_ptr<const AuthKey> authKeyOf(std::shared_ptr<const UserKey> key) {
  if (!key) return nullptr;
  return std::make_shared<const UserKeyAuth>(std::move(key));
}

}  // namespace ssh
