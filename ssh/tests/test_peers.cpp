#include "ssh/test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/base64.h"

namespace ssh::testing {

using namespace std::chrono_literals;

// Throws with the program's error output on a non-zero exit, so callers can use the returned
// output unchecked. argv must not be empty.
std::string run(const std::vector<std::string>& argv) {
  const auto result = testsupport::runProcess(argv);
  if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
  return result.out;
}

namespace {

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode changes or another process reads the file.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

// SSH's wire form of a string: a four-byte big-endian length, then the bytes. "ssh-ed25519" has 11
// characters, so it becomes 00 00 00 0b and the text, 15 bytes in all.
std::string sshString(std::string_view s) {
  std::string out;
  const auto n = static_cast<uint32_t>(s.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(s);
  return out;
}

// ssh-keygen cannot read an Ed25519 key in PKCS #8, so its public line is built from openssl's output.
std::string ed25519AuthorizedLine(const std::string& keyFile) {
  const std::string der = run({"/usr/bin/openssl", "pkey", "-in", keyFile, "-pubout", "-outform", "DER"});
  // The DER form ends with the raw 32-byte key; what comes before it only names the algorithm and
  // frames the key.
  const std::string raw = der.substr(der.size() - 32);
  return "ssh-ed25519 " + common::base64Encode(sshString("ssh-ed25519") + sshString(raw));
}

}  // namespace

std::vector<TestKey> makeKeys(const testsupport::TempDir& dir) {
  struct Recipe {
    std::string name;
    std::vector<std::string> argv;  // "@" stands for the key file
  };
  const std::vector<Recipe> recipes = {
      {"rsa-pkcs1", {"/usr/bin/openssl", "genrsa", "-traditional", "-out", "@", "2048"}},
      {"ec-sec1", {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "@"}},
      {"rsa-pkcs8",
       {"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "@"}},
      {"ec-pkcs8",
       {"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
        "@"}},
      {"ed25519-pkcs8", {"/usr/bin/openssl", "genpkey", "-algorithm", "ED25519", "-out", "@"}},
      {"ed25519-openssh", {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "@"}},
      {"rsa-openssh", {"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", "@"}},
      {"ecdsa-openssh", {"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", "@"}},
  };
  std::vector<TestKey> keys;
  for (const auto& recipe : recipes) {
    const std::string file = dir.file(recipe.name);
    auto argv = recipe.argv;
    for (auto& arg : argv) {
      // Only an argument that is exactly "@" is replaced, in a copy, as the recipes are const.
      if (arg == "@") arg = file;
    }
    // The file must exist before its mode is narrowed, and ssh-keygen -y refuses a private key
    // that others can read.
    run(argv);
    ::chmod(file.c_str(), 0600);
    TestKey key{recipe.name, testsupport::readFile(file), ""};
    // Both sources end up without a trailing newline, since Sshd adds one to each line itself.
    key.authorizedLine = recipe.name == "ed25519-pkcs8" ? ed25519AuthorizedLine(file)
                                                        : run({"/usr/bin/ssh-keygen", "-y", "-f", file});
    while (!key.authorizedLine.empty() && key.authorizedLine.back() == '\n') key.authorizedLine.pop_back();
    keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

// "ecdsa-384" -> type "ecdsa", bits "384"; no bits for the others (RSA: 2048).
std::pair<std::string, std::string> keyTypeAndBits(const std::string& hostKeyType) {
  const auto dash = hostKeyType.find('-');
  if (dash != std::string::npos) return {hostKeyType.substr(0, dash), hostKeyType.substr(dash + 1)};
  return {hostKeyType, hostKeyType == "rsa" ? "2048" : ""};
}

}  // namespace

Sshd::Sshd(const std::vector<std::string>& authorizedLines) : Sshd(authorizedLines, {}, {"ed25519"}) {}

Sshd::Sshd(const std::vector<std::string>& authorizedLines, const std::vector<std::string>& extraConfig,
           const std::vector<std::string>& hostKeyTypes) {
  ::mkdir("/run/sshd", 0755);
  std::string hostKeys;
  for (const auto& type : hostKeyTypes) {
    const std::string file = type == "ed25519" ? dir_.file("host_key") : dir_.file("host_key_" + type);
    auto [keyType, bits] = keyTypeAndBits(type);
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", keyType, "-N", "", "-f", file};
    if (!bits.empty()) argv.insert(argv.end(), {"-b", bits});
    run(argv);
    hostKeys += "HostKey " + file + "\n";
  }
  std::string authorized;
  for (const auto& line : authorizedLines) authorized += line + "\n";
  writeFile(dir_.file("authorized_keys"), authorized);
  port_ = testsupport::freePort();
  std::ostringstream config;
  config << "ListenAddress 127.0.0.1\n"
         << "Port " << port_ << "\n"
         << hostKeys << "AuthorizedKeysFile " << dir_.file("authorized_keys") << "\n"
         << "PidFile " << dir_.file("sshd.pid") << "\n"
         << "StrictModes no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\nUsePAM no\nAllowTcpForwarding yes\nGatewayPorts no\n"
         << "LogLevel VERBOSE\n";
  for (const auto& line : extraConfig) config << line << "\n";
  writeFile(dir_.file("sshd_config"), config.str());
  process_ = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir_.file("sshd_config")},
      std::map<std::string, std::string>{}, dir_.file("sshd.log"));
  if (!testsupport::waitForPort(port_)) throw std::runtime_error("sshd did not start: " + log());
}

namespace {
// The kernel lists the children of one thread, here the main one, as numbers separated by spaces.
// A process without children gives an empty list.
std::vector<int> childrenOf(int pid) {
  std::istringstream list(
      testsupport::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<int> pids;
  for (int child; list >> child;) pids.push_back(child);
  return pids;
}
}  // namespace

void Sshd::dropConnections() {
  // Each connection is a monitor process and its unprivileged child, which holds the socket too.
  for (int monitor : childrenOf(process_->pid())) {
    // The sessions are looked up and killed before their monitor: once it is dead they get another
    // parent and can't be found through it. The listener itself is left running.
    for (int session : childrenOf(monitor)) ::kill(session, SIGKILL);
    ::kill(monitor, SIGKILL);
  }
}

std::string Sshd::log() const {
  return testsupport::readFile(dir_.file("sshd.log"));
}

Dropbear::Dropbear(const std::vector<std::string>& hostKeyTypes) {
  port_ = testsupport::freePort();
  std::vector<std::string> argv = {
      "/usr/sbin/dropbear",     "-F", "-E", "-s", "-p", "127.0.0.1:" + std::to_string(port_), "-P",
      dir_.file("dropbear.pid")};
  for (const auto& type : hostKeyTypes) {
    const std::string file = dir_.file("host_key_" + type);
    auto [keyType, bits] = keyTypeAndBits(type);
    std::vector<std::string> keygen = {"/usr/bin/dropbearkey", "-t", keyType, "-f", file};
    if (!bits.empty()) keygen.insert(keygen.end(), {"-s", bits});
    run(keygen);
    argv.insert(argv.end(), {"-r", file});
  }
  process_ = std::make_unique<testsupport::BackgroundProcess>(argv, std::map<std::string, std::string>{},
                                                              dir_.file("dropbear.log"));
  // A refused option ends it at once: no need to wait for the port then.
  for (int tries = 0; !testsupport::waitForPort(port_, 200ms); ++tries) {
    if (!process_->running() || tries > 150) throw std::runtime_error("dropbear did not start: " + log());
  }
}

std::string Dropbear::log() const {
  return testsupport::readFile(dir_.file("dropbear.log"));
}

TransportFaultServer::TransportFaultServer(const std::string& mode) {
  port_ = testsupport::freePort();
  process_ = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/python3",
                               std::string(DAROROD_SOURCE_DIR) + "/ssh/tests/transport_fault_server.py",
                               "--port", std::to_string(port_), "--mode", mode},
      std::map<std::string, std::string>{{"PYTHONWARNINGS", "ignore"}}, dir_.file("server.log"));
  if (!testsupport::waitForPort(port_))
    throw std::runtime_error("transport fault server did not start: " + log());
}

std::string TransportFaultServer::log() const {
  return testsupport::readFile(dir_.file("server.log"));
}

FaultSshServer::FaultSshServer(const std::string& script) {
  port_ = testsupport::freePort();
  process_ = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/python3",
                               std::string(DAROROD_SOURCE_DIR) + "/ssh/tests/fault_ssh_server.py", "--port",
                               std::to_string(port_), "--script", script, "--events", dir_.file("events")},
      std::map<std::string, std::string>{{"PYTHONWARNINGS", "ignore"}}, dir_.file("server.log"));
  if (!testsupport::waitForPort(port_)) {
    throw std::runtime_error("fault server did not start: " + testsupport::readFile(dir_.file("server.log")));
  }
}

// Counts from the start of the event file on every call, so the number is a running total. The
// prefix must stand at the start of a line: "open" matches "open 1" but not "re-open".
int FaultSshServer::count(const std::string& prefix) const {
  std::istringstream events(testsupport::readFile(dir_.file("events")));
  int n = 0;
  for (std::string line; std::getline(events, line);) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool FaultSshServer::waitForCount(const std::string& prefix, int wanted, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so even a zero timeout looks once and an event
  // during the last sleep still counts.
  while (count(prefix) < wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

EchoServer::EchoServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the kernel picks a free one and getsockname reads it back.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("echo server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor shuts the listening socket down, which makes accept4 fail and ends this
      // thread.
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      workers_.emplace_back([fd] {
        std::vector<char> buffer(64 * 1024);
        while (true) {
          const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) break;
          // send may take less than it was given: of 65536 bytes it might take 40000, and the next
          // turn sends the other 25536.
          for (ssize_t off = 0; off < got;) {
            const ssize_t sent =
                ::send(fd, buffer.data() + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
            if (sent <= 0) return;
            off += sent;
          }
        }
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

EchoServer::~EchoServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // After this join nothing is added to the lists, so they are read without the lock. Shutting
  // each socket down then wakes workers blocked in recv or send, and the descriptors are closed
  // only after the workers are done, so no number is reused under them.
  acceptor_.join();
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto& worker : workers_) worker.join();
  for (int fd : fds_) ::close(fd);
}

// Returns -1 when nothing accepts the connection; otherwise the caller owns the descriptor.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
// The same pseudo-random bytes for the sender and the checker, made block by block so that a
// transfer of any size holds no more than a block on either side.
class ByteStream {
 public:
  explicit ByteStream(unsigned seed) : random_(seed) {}
  void fill(char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(random_());
  }

 private:
  std::minstd_rand random_;
};
}  // namespace

common::Error echoRoundTrip(int port, size_t size, unsigned seed) {
  const int fd = connectTo(port);
  if (fd < 0) return common::errorf("connect to {} failed", port);
  static constexpr size_t kBlock = 256 * 1024;
  std::thread writer([fd, size, seed] {
    ByteStream bytes(seed);
    std::vector<char> block(kBlock);
    for (size_t off = 0; off < size;) {
      const size_t n = std::min(kBlock, size - off);
      bytes.fill(block.data(), n);
      for (size_t done = 0; done < n;) {
        const ssize_t sent = ::send(fd, block.data() + done, n - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<size_t>(sent);
      }
      off += n;
    }
  });
  ByteStream expected(seed);
  std::vector<char> buffer(kBlock), want(kBlock);
  size_t received = 0;
  bool differ = false;
  while (received < size && !differ) {
    const ssize_t got = ::recv(fd, buffer.data(), std::min(kBlock, size - received), 0);
    if (got <= 0) break;
    expected.fill(want.data(), static_cast<size_t>(got));
    differ = std::memcmp(buffer.data(), want.data(), static_cast<size_t>(got)) != 0;
    received += static_cast<size_t>(got);
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  if (differ) return common::errorf("bytes differ within the {} bytes before offset {}", kBlock, received);
  if (received != size) return common::errorf("got {} of {} bytes back", received, size);
  return {};
}

}  // namespace ssh::testing
