#include "lab_service.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/strings.h"
#include "testsupport/squid.h"

namespace servicetest {
namespace {

std::string labScript() {
  return std::string(DAROROD_SOURCE_DIR) + "/lab/service.py";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

const std::string* RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (common::equalFold(k, name)) return &v;
  }
  return nullptr;
}

bool RecordedRequest::hasHeaderNamed(const std::string& exactName) const {
  for (const auto& [k, v] : headers) {
    if (k == exactName) return true;
  }
  return false;
}

LabService::LabService(const std::string& scenarioJson)
    : caFile_(dir_.file("ca.pem")), recordFile_(dir_.file("requests.jsonl")) {
  const std::string scenarioFile = dir_.file("scenario.json");
  const std::string portFile = dir_.file("port");
  writeFile(scenarioFile, scenarioJson);
  process_ = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/python3", labScript(), "--ca-out", caFile_, "--port-file", portFile,
                               "--record", recordFile_, "--scenario", scenarioFile},
      std::map<std::string, std::string>{}, dir_.file("service.log"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = testsupport::readFile(portFile);
    if (!text.empty()) {
      port_ = std::stoi(text);
      break;
    }
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) {
    throw std::runtime_error("lab service did not start: " + testsupport::readFile(dir_.file("service.log")));
  }
  ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
}

std::vector<RecordedRequest> LabService::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(testsupport::readFile(recordFile_));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto doc = common::json::parseDocument(line);
    if (!doc) continue;
    RecordedRequest r;
    r.method = (*doc)["method"].get<std::string>();
    r.path = (*doc)["path"].get<std::string>();
    r.body = (*doc)["body"].get<std::string>();
    for (const auto& pair : (*doc)["headers"])
      r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

AuthProxy::AuthProxy(const std::string& user, const std::string& password) : port_(testsupport::freePort()) {
  // No ConnectPort lines: CONNECT is allowed to any port, the service listens on a random one.
  std::ostringstream conf;
  conf << "Port " << port_ << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 30\n"
       << "LogLevel Connect\n"
       << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\n"
       << "MaxClients 20\n"
       << "Allow 127.0.0.1\n"
       << "BasicAuth " << user << " " << password << "\n";
  writeFile(dir_.file("tinyproxy.conf"), conf.str());
  process_ = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")},
      std::map<std::string, std::string>{}, dir_.file("tinyproxy.out"));
  if (!testsupport::waitForPort(port_)) {
    throw std::runtime_error("tinyproxy did not start: " + testsupport::readFile(dir_.file("tinyproxy.out")));
  }
}

std::string AuthProxy::log() const {
  return testsupport::readFile(dir_.file("tinyproxy.log"));
}

SecureAuthProxy::SecureAuthProxy(const std::string& user, const std::string& password,
                                 const std::string& serviceCaFile)
    : port_(testsupport::freePort()) {
  // squid drops to its own user: it must be able to read and write in the directory.
  ::chmod(dir_.path().c_str(), 0777);
  auto run = [](const std::vector<std::string>& argv) {
    auto r = testsupport::runProcess(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
  };
  run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout",
       dir_.file("key.pem"), "-out", dir_.file("cert.pem")});
  ::chmod(dir_.file("key.pem").c_str(), 0644);
  const std::string hash = run({"/usr/bin/openssl", "passwd", "-apr1", password});
  writeFile(dir_.file("passwd"), user + ":" + hash);
  std::ostringstream conf;
  conf << "https_port 127.0.0.1:" << port_ << " tls-cert=" << dir_.file("cert.pem")
       << " tls-key=" << dir_.file("key.pem") << "\n"
       << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir_.file("passwd") << "\n"
       << "auth_param basic realm lab\n"
       << "acl authed proxy_auth REQUIRED\n"
       << "http_access allow authed\n"
       << "http_access deny all\n"
       << "cache deny all\n"
       << testsupport::squidHostsFileLine(dir_) << "access_log stdio:" << dir_.file("access.log") << "\n"
       << "cache_log " << dir_.file("cache.log") << "\n"
       << "pid_filename none\n"
       << "coredump_dir " << dir_.path() << "\n"
       << "shutdown_lifetime 1 seconds\n";
  writeFile(dir_.file("squid.conf"), conf.str());
  writeFile(dir_.file("trust.pem"),
            testsupport::readFile(serviceCaFile) + testsupport::readFile(dir_.file("cert.pem")));
  ::setenv("SSL_CERT_FILE", dir_.file("trust.pem").c_str(), 1);
  process_ = std::make_unique<testsupport::BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", dir_.file("squid.conf")},
      std::map<std::string, std::string>{}, dir_.file("squid.out"));
  if (!testsupport::waitForPort(port_, std::chrono::seconds(20))) {
    throw std::runtime_error("squid did not start: " + testsupport::readFile(dir_.file("cache.log")));
  }
}

std::string SecureAuthProxy::accessLog() const {
  return testsupport::readFile(dir_.file("access.log"));
}

int closedPort() {
  return testsupport::freePort();
}

}  // namespace servicetest
