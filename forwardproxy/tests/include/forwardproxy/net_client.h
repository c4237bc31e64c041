#pragma once
// Blocking loopback sockets for the proxy tests: raw bytes in, raw bytes out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace proxytest {

class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Up to `max` bytes within `timeoutMs`; "" at end of stream or time-out.
  std::string readSome(size_t max = 65536, int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return "";
    std::string buf(max, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  std::string readExactly(size_t n, int timeoutMs = 10000) {
    std::string out;
    while (out.size() < n) {
      std::string part = readSome(n - out.size(), timeoutMs);
      if (part.empty()) break;
      out += part;
    }
    return out;
  }
  std::string readUntil(std::string_view marker, int timeoutMs = 10000) {
    std::string out;
    while (out.find(marker) == std::string::npos) {
      std::string part = readSome(1, timeoutMs);
      if (part.empty()) break;
      out += part;
    }
    return out;
  }
  std::string readToEnd(int timeoutMs = 10000) {
    std::string out;
    for (std::string part; !(part = readSome(65536, timeoutMs)).empty();) out += part;
    return out;
  }
  // True when the peer closed (end of stream) within the time limit.
  bool closedByPeer(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  int fd_ = -1;
};

// Polls until something accepts TCP connections on [::1]:port.
inline bool waitForPort6(int port) {
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Caps this process's open descriptors for a scope, so that a proxy relaying to itself runs out
// after a few hundred connections instead of at the machine's limit.
class DescriptorCap {
 public:
  explicit DescriptorCap(rlim_t cap) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    if (lowered.rlim_cur > cap) lowered.rlim_cur = cap;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorCap() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorCap(const DescriptorCap&) = delete;
  DescriptorCap& operator=(const DescriptorCap&) = delete;

 private:
  rlimit saved_{};
};

// One HTTP/1.1 response with a Content-Length body: head and body.
struct Response {
  std::string head;
  std::string body;
};
inline Response readResponse(Socket& s) {
  Response r;
  r.head = s.readUntil("\r\n\r\n");
  size_t pos = r.head.find("Content-Length: ");
  if (pos != std::string::npos) r.body = s.readExactly(std::stoul(r.head.substr(pos + 16)));
  return r;
}

}  // namespace proxytest
