// Ports for peers that need theirs on their command line (sshd, squid, openssl s_server ...).
//
// Letting the kernel pick (bind to port 0, read it, close) made tests flaky under `ctest -j`:
// a released port is in the ephemeral range, so any outgoing connection on the machine may take
// it as its source port before the peer binds it, and a test binary running alongside may be
// handed the same port. The peer then fails to bind, and the test talks to whatever holds it.
//
// So the ports come from just below the ephemeral range, and each is reserved for the rest of
// this process's life by an advisory lock on a file named after it. The lab emulator's Python
// helpers take the same locks, so no two test processes share a port.
#include "testsupport/background.h"

#include "loopback_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

constexpr int kRangeSize = 8192;

int ephemeralLow() {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  return low;
}

// Bindable on both loopbacks, without SO_REUSEADDR, so that a port still in TIME_WAIT is skipped.
bool bindable(int port) {
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a4 = loopbackV4(port);
  bool ok = ::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
  ::close(v4);
  if (!ok) return false;
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 < 0) return true;
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  ok = ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 || errno == EADDRNOTAVAIL;
  ::close(v6);
  return ok;
}

std::string lockDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/darorod-test-ports." + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// The locked descriptor, or -1 when another process holds the port.
int lockPort(const std::string& dir, int port) {
  std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int freePort() {
  static std::mutex mutex;
  static const int high = ephemeralLow() - 1;
  static const int low = std::max(1024, high - kRangeSize + 1);
  static const std::string dir = lockDirectory();
  // Processes start at different places so that they rarely contend for the same locks.
  static int next = low + static_cast<int>(::getpid() * 7919L % (high - low + 1));

  std::lock_guard<std::mutex> lock(mutex);
  for (int tried = 0; tried <= high - low; ++tried) {
    int port = next;
    next = next == high ? low : next + 1;
    int fd = lockPort(dir, port);
    if (fd < 0) continue;
    // A port handed out stays locked until the process ends: its descriptor is never closed.
    if (bindable(port)) return port;
    ::close(fd);
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace testsupport
