#pragma once
// Real peers and a running node link for the node dial tests: a throwaway PKI, TLS echo nodes that demand
// a client certificate, scripted and real HTTP proxies, and log capture.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netUtils/unique_fd.h"
#include "nodedial/node_dialer.h"
#include "ostrellogging/ostrellogging.h"
#include "testsupport/background.h"
#include "testsupport/subprocess.h"

namespace nodedialtest {

// Collects the messages written through the program logger.
class LogCapture : public ostrellogging::Backend {
 public:
  void write(const ostrellogging::Record& record) override;
  std::vector<std::string> lines();
  // True once a line containing `part` was written (waits up to `timeoutMs`).
  bool waitFor(const std::string& part, int timeoutMs = 5000);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a fresh capture on the program logger for the life of the object.
struct ScopedLogCapture {
  explicit ScopedLogCapture(bool verbose = false);
  ~ScopedLogCapture();
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
};

// The PKI and the nodes, shared by every test of the binary.
class Lab {
 public:
  static Lab& get();
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string base64File(const std::string& name) const;
  const std::string& dir() const { return dir_.path(); }

  // Nodes start on first use, so a test run pays only for the ones it needs.
  int nodePort() { return node("node"); }                // valid certificate for localhost and 127.0.0.1
  int wrongHostNodePort() { return node("wronghost"); }  // certificate for other.example
  int expiredNodePort() { return node("expired"); }
  int otherCaNodePort() { return node("otherca-node"); }  // from a CA the node link does not trust

 private:
  Lab();
  int node(const std::string& name);
  testsupport::TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, int> ports_;
  std::vector<std::unique_ptr<testsupport::BackgroundProcess>> peers_;
};

// A scripted CONNECT proxy (see node_dial_peers.py for the modes).
class ScriptedProxy {
 public:
  explicit ScriptedProxy(const std::string& mode);
  int port() const { return port_; }
  // The request heads received so far.
  std::vector<std::string> requests() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// Squid with Basic authentication for one user.
class SquidProxy {
 public:
  SquidProxy(const std::string& user, const std::string& password);
  int port() const { return port_; }

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// A tunnel record for a node of the lab, with the lab's client key store and CA.
nodedial::NodeDialParams nodeDialTo(const std::string& host, int port);

// A channel's node dialer and connections through it: each connection is one end of a socket pair
// whose other end is carried to the node over the dialed TLS stream, as a channel's SSH transport is.
class NodeDialRun {
 public:
  explicit NodeDialRun(nodedial::NodeDialParams params);
  // The error that building the dialer gave, if any.
  common::Error started() const { return started_; }
  // Opens a connection through the node dialer; it is closed when the dial fails.
  class LocalClient connect();
  // True once a dial was refused with 403.
  bool forbidden() const { return shared_->forbidden.load(); }

 private:
  struct Shared {
    nodedial::DialFunc dial;
    std::string node;
    std::atomic<bool> forbidden{false};
  };
  nodedial::NodeDialParams params_;
  common::Error started_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A blocking client on the near end of a connection through the node link.
class LocalClient {
 public:
  explicit LocalClient(common::Result<netUtils::UniqueFd> socket);
  LocalClient(LocalClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~LocalClient();
  bool connected() const { return fd_ >= 0; }
  // Sends `data` while reading the same amount back; returns what was read.
  std::string echo(const std::string& data);
  // Ends the sending direction only (a half-close).
  void shutdownWrite();
  // True when the other end closes the connection (end of stream or reset) within a few seconds.
  bool closedByPeer();

 private:
  int fd_ = -1;
};

std::string randomBytes(std::size_t size, unsigned seed);

}  // namespace nodedialtest
