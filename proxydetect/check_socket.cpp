// TCP reachability of a proxy: connect within 5 seconds, close at once, send nothing.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/strings.h"
#include "ostrellogging/ostrellogging.h"
#include "proxydetect/pac.h"

namespace proxydetect {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

common::Error connectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return common::errorf("socket: {}", std::strerror(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return common::errorf("connect: {}", std::strerror(errno));
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, remainingMs(deadline));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return common::makeError("i/o timeout").markTimeout();
  int err = 0;
  socklen_t len = sizeof err;
  if (n < 0) return common::errorf("poll: {}", std::strerror(errno));
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return common::errorf("connect: {}", std::strerror(err));
  return {};
}

// Tries every address of host:port in resolver order, all within one 5-second budget.
common::Error dial(const std::string& host, const std::string& port) {
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  std::string address = common::joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
    return common::errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  common::Error last;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    last = connectOne(ai, deadline);
    if (!last) return {};
    if (remainingMs(deadline) == 0) break;
  }
  return common::errorf("dial tcp {}: {}", address, last.message());
}

}  // namespace

bool checkSocket(const std::string& host, const std::string& port) {
  if (auto err = dial(host, port)) {
    ostrellogging::LogVerboseWarning("Connecting error:", err.message());
    return false;
  }
  return true;
}

}  // namespace proxydetect
