#include "node_dial_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/base64.h"
#include "netio/io_pool.h"
#include "netio/relay.h"
#include "netio/streams.h"
#include "testsupport/squid.h"

namespace nodedialtest {

namespace {

const std::string kPython = "/usr/bin/python3";
std::string sourceFile(const std::string& name) {
  return std::string(DAROROD_SOURCE_DIR) + "/nodedial/tests/" + name;
}

void startAndWait(std::unique_ptr<testsupport::BackgroundProcess>& process,
                  const std::vector<std::string>& argv, int port, const std::string& logPath) {
  process =
      std::make_unique<testsupport::BackgroundProcess>(argv, std::map<std::string, std::string>{}, logPath);
  if (!testsupport::waitForPort(port)) {
    throw std::runtime_error("peer did not listen: " + argv[0] + " " + argv[1] + "\n" +
                             testsupport::readFile(logPath));
  }
}

}  // namespace

void LogCapture::write(const ostrellogging::Record& record) {
  std::lock_guard lock(mutex_);
  lines_.push_back(record.message);
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::waitFor(const std::string& part, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    for (const auto& line : lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

ScopedLogCapture::ScopedLogCapture(bool verbose) {
  ostrellogging::_verbose.store(verbose);
  ostrellogging::_log.setBackends({capture});
}

ScopedLogCapture::~ScopedLogCapture() {
  ostrellogging::_log.setBackends({});
  ostrellogging::_verbose.store(false);
}

Lab& Lab::get() {
  // Destroyed when the test binary exits, which stops its peers by PID.
  static Lab lab;
  return lab;
}

Lab::Lab() {
  auto made = testsupport::runProcess({"/bin/bash", sourceFile("node_dial_fixtures.sh"), dir_.path()});
  if (made.status != 0) throw std::runtime_error("fixtures: " + made.err);
}

int Lab::node(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto it = ports_.find(name); it != ports_.end()) return it->second;
  int port = testsupport::freePort();
  peers_.emplace_back();
  startAndWait(peers_.back(),
               {kPython, sourceFile("node_dial_peers.py"), "node", "--port", std::to_string(port), "--cert",
                file(name + ".pem"), "--key", file(name + ".key"), "--client-ca", file("lab-ca.pem")},
               port, file(name + ".log"));
  ports_[name] = port;
  return port;
}

std::string Lab::base64File(const std::string& name) const {
  return common::base64Encode(testsupport::readFile(file(name)));
}

ScriptedProxy::ScriptedProxy(const std::string& mode) : port_(testsupport::freePort()) {
  startAndWait(process_,
               {kPython, sourceFile("node_dial_peers.py"), "proxy", "--port", std::to_string(port_), "--mode",
                mode, "--record", dir_.file("requests")},
               port_, dir_.file("proxy.log"));
}

std::vector<std::string> ScriptedProxy::requests() const {
  std::vector<std::string> heads;
  std::ifstream in(dir_.file("requests"));
  for (std::string line; std::getline(in, line);) {
    // One JSON string per line; the heads hold only \r and \n escapes.
    std::string head = line.substr(1, line.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\\' && i + 1 < head.size()) {
        char c = head[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
      } else {
        out += head[i];
      }
    }
    heads.push_back(out);
  }
  return heads;
}

SquidProxy::SquidProxy(const std::string& user, const std::string& password)
    : port_(testsupport::freePort()) {
  // Squid drops to its own user: it must be able to read the password file and write its logs.
  ::chmod(dir_.path().c_str(), 0777);
  auto made = testsupport::runProcess({"/usr/bin/htpasswd", "-bc", dir_.file("htpasswd"), user, password});
  if (made.status != 0) throw std::runtime_error("htpasswd: " + made.err);
  ::chmod(dir_.file("htpasswd").c_str(), 0644);
  std::ofstream conf(dir_.file("squid.conf"));
  conf << "http_port 127.0.0.1:" << port_ << "\n"
       << "pid_filename " << dir_.file("squid.pid") << "\n"
       << "cache_log " << dir_.file("cache.log") << "\n"
       << "access_log " << dir_.file("access.log") << "\n"
       << "coredump_dir " << dir_.path() << "\n"
       << "cache deny all\n"
       << testsupport::squidHostsFileLine(dir_) << "shutdown_lifetime 0 seconds\n"
       << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir_.file("htpasswd") << "\n"
       << "auth_param basic realm lab\n"
       << "acl authed proxy_auth REQUIRED\n"
       << "http_access allow authed\n"
       << "http_access deny all\n";
  conf.close();
  startAndWait(process_, {"/usr/sbin/squid", "-N", "-f", dir_.file("squid.conf")}, port_,
               dir_.file("squid.out"));
}

nodedial::NodeDialParams nodeDialTo(const std::string& host, int port) {
  Lab& lab = Lab::get();
  nodedial::NodeDialParams params;
  params.ListenPort = std::to_string(testsupport::freePort());
  params.TargetHost = host;
  params.TargetPort = std::to_string(port);
  params.Tunnel.KeyCert = lab.base64File("client-keystore.pem");
  params.Tunnel.RootCa = lab.base64File("lab-ca.pem");
  params.Channel.TargetAddress = host + ":" + std::to_string(port);
  params.Channel.ListenPort = params.ListenPort;
  return params;
}

NodeDialRun::NodeDialRun(nodedial::NodeDialParams params) : params_(std::move(params)) {
  auto dial = nodedial::nodeDialer(params_);
  if (!dial) {
    started_ = dial.error();
    return;
  }
  shared_->dial = std::move(*dial);
  shared_->node = params_.Channel.TargetAddress;
}

LocalClient NodeDialRun::connect() {
  namespace asio = boost::asio;
  if (started_ || !shared_->dial) return LocalClient(common::Error("the dialer was not built"));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return LocalClient(common::Error("socketpair"));
  netUtils::UniqueFd theirs(ends[1]);
  auto strand = asio::make_strand(netio::ioContext());
  auto near = std::make_shared<netio::LocalStream>(strand, asio::local::stream_protocol(), ends[0]);
  asio::co_spawn(
      strand,
      [](std::shared_ptr<Shared> shared, std::shared_ptr<netio::LocalStream> local) -> asio::awaitable<void> {
        auto node = co_await shared->dial();
        if (!node) {
          if (nodedial::logDialFailure(shared->node, node.error(), false) == nodedial::DialFailure::Forbidden)
            shared->forbidden.store(true);
          boost::system::error_code ignored;
          local->close(ignored);
          co_return;
        }
        co_await netio::relay(*local, **node, netio::RelayEnd::CloseBoth);
      }(shared_, std::move(near)),
      asio::detached);
  return LocalClient(std::move(theirs));
}

LocalClient::LocalClient(common::Result<netUtils::UniqueFd> socket) {
  if (!socket) return;
  fd_ = socket->release();
  timeval timeout{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

LocalClient::~LocalClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LocalClient::echo(const std::string& data) {
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string received;
  std::vector<char> buffer(64 * 1024);
  while (received.size() < data.size()) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  writer.join();
  return received;
}

void LocalClient::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool LocalClient::closedByPeer() {
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace nodedialtest
