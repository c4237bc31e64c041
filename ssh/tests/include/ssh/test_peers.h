#pragma once
// Real peers for the SSH tests: an OpenSSH sshd, a scripted asyncssh server, a local echo endpoint,
// and keys of every format made with the system's openssl and ssh-keygen.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "testsupport/background.h"
#include "testsupport/subprocess.h"

namespace ssh::testing {

std::string run(const std::vector<std::string>& argv);

// A private key file and the authorized_keys line of its public half.
struct TestKey {
  std::string name;
  std::string pem;
  std::string authorizedLine;
};
// Keys in every format the tunnel takes, generated into `dir`.
std::vector<TestKey> makeKeys(const testsupport::TempDir& dir);

// OpenSSH's sshd on 127.0.0.1 with its own config, host key and authorized keys (login user root).
class Sshd {
 public:
  explicit Sshd(const std::vector<std::string>& authorizedLines);
  // With `extraConfig` lines appended to its config ("RekeyLimit 1M", "Ciphers ...") and one host
  // key of each of `hostKeyTypes`: "ed25519", "rsa", "ecdsa-256", "ecdsa-384", "ecdsa-521".
  Sshd(const std::vector<std::string>& authorizedLines, const std::vector<std::string>& extraConfig,
       const std::vector<std::string>& hostKeyTypes);
  int port() const { return port_; }
  // Ends every client connection (the per-connection sshd children) but keeps listening.
  void dropConnections();
  std::string log() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// Dropbear's server on 127.0.0.1, in the foreground, with one host key of each of `hostKeyTypes`
// (as for Sshd; at most four, one of each curve). It asks for authentication (no user key is
// authorised).
class Dropbear {
 public:
  explicit Dropbear(const std::vector<std::string>& hostKeyTypes);
  int port() const { return port_; }
  std::string log() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// A server that misbehaves at the transport layer (transport_fault_server.py; see there for the
// modes).
class TransportFaultServer {
 public:
  explicit TransportFaultServer(const std::string& mode);
  int port() const { return port_; }
  std::string log() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// The scripted asyncssh server of fault_ssh_server.py (see there for the steps).
class FaultSshServer {
 public:
  explicit FaultSshServer(const std::string& script);
  int port() const { return port_; }
  // Number of recorded events that start with `prefix` ("connect", "global keepalive@...").
  int count(const std::string& prefix) const;
  bool waitForCount(const std::string& prefix, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes the connections held by "hold" steps.
  void dropHeld() { process_->signal(SIGUSR1); }

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// Echoes every byte back on each accepted connection, on 127.0.0.1.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

int connectTo(int port);
// Sends `size` pseudo-random bytes through `port` and checks the same bytes come back while sending.
common::Error echoRoundTrip(int port, size_t size, unsigned seed);

}  // namespace ssh::testing
