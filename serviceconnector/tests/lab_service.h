#pragma once
// Test peers: the lab's session service emulator and an authenticating HTTP proxy, both real
// processes on loopback, stopped by PID.
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "testsupport/background.h"
#include "testsupport/subprocess.h"

namespace servicetest {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as the client wrote them
  std::string body;

  // Value of a header, name matched regardless of case; nullptr when absent.
  const std::string* header(const std::string& name) const;
  // Exact name as received (to check the written letter case).
  bool hasHeaderNamed(const std::string& exactName) const;
};

// lab/service.py with a scenario; its CA goes into SSL_CERT_FILE of this process.
class LabService {
 public:
  explicit LabService(const std::string& scenarioJson = "{}");
  int port() const { return port_; }
  std::string url() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& caFile() const { return caFile_; }
  std::vector<RecordedRequest> requests() const;

 private:
  testsupport::TempDir dir_;
  std::string caFile_;
  std::string recordFile_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// tinyproxy on a free port demanding Basic credentials; its log shows what went through it.
class AuthProxy {
 public:
  AuthProxy(const std::string& user, const std::string& password);
  int port() const { return port_; }
  std::string log() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// squid behind TLS (an "https" proxy) demanding Basic credentials. Its self-signed certificate is
// added, with `serviceCaFile`, to a bundle that becomes SSL_CERT_FILE of this process.
class SecureAuthProxy {
 public:
  SecureAuthProxy(const std::string& user, const std::string& password, const std::string& serviceCaFile);
  int port() const { return port_; }
  std::string accessLog() const;

 private:
  testsupport::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::BackgroundProcess> process_;
};

// A port with nothing listening on it.
int closedPort();

}  // namespace servicetest
