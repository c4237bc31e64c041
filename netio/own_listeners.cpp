#include "own_listeners.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace netio {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

address normalised(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Where a connection to `a` ends up: the unspecified address is the loopback of its family.
address destination(const address& a) {
  address n = normalised(a);
  if (!n.is_unspecified()) return n;
  return n.is_v4() ? address(address_v4::loopback()) : address(address_v6::loopback());
}

bool reaches(const tcp::endpoint& listener, const tcp::endpoint& target) {
  if (listener.port() != target.port()) return false;
  address bound = normalised(listener.address());
  address to = destination(target.address());
  if (!bound.is_unspecified()) return bound == to;
  // A wildcard listener answers on every local address; loopback is what a target names here.
  // An IPv6 wildcard socket is dual-stack unless told otherwise, so it takes IPv4 as well.
  return to.is_loopback() && (bound.is_v6() || to.is_v4());
}

struct Entry {
  uint64_t id;
  tcp::endpoint endpoint;
};

class Registry {
 public:
  uint64_t add(const tcp::endpoint& endpoint) {
    std::lock_guard lock(mutex_);
    entries_.push_back({++lastId_, endpoint});
    return lastId_;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  }
  bool reached(const tcp::endpoint& target) {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return reaches(e.endpoint, target); });
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t lastId_ = 0;
};

Registry& registry() {
  // Never destroyed: listeners may close from detached threads while the process exits.
  static Registry* const r = std::make_unique<Registry>().release();
  return *r;
}

}  // namespace

OwnListener::OwnListener(const tcp::endpoint& bound) : id_(registry().add(bound)) {}

OwnListener::OwnListener(OwnListener&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

OwnListener& OwnListener::operator=(OwnListener&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

OwnListener::~OwnListener() {
  reset();
}

void OwnListener::reset() {
  if (id_ != 0) registry().remove(std::exchange(id_, 0));
}

bool isOwnListener(const tcp::endpoint& target) {
  return registry().reached(target);
}

}  // namespace netio
