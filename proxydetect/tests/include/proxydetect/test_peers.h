#pragma once
// Real peers for the proxy-discovery tests, all on 127.0.0.1 and stopped by PID: a static file
// server for PAC files, an HTTPS server answering every request with one status, tinyproxy as the
// outgoing proxy (tunnelling, or demanding Basic credentials), and a log capture. Header-only so
// that the entry package's tests use the same peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrellogging/ostrellogging.h"
#include "testsupport/background.h"
#include "testsupport/subprocess.h"

namespace pactest {

inline const std::string kPython = "/usr/bin/python3";

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Serves the files of a directory (python's http.server: directories without a trailing slash
// are redirected, missing files answer 404 with an HTML body).
class FileServer {
 public:
  explicit FileServer(const std::string& dir)
      : port_(testsupport::freePort()),
        proc_({kPython, "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir,
               std::to_string(port_)}) {
    EXPECT_TRUE(testsupport::waitForPort(port_)) << "file server did not start";
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  int port_;
  testsupport::BackgroundProcess proc_;
};

// A server that announces a body longer than it sends, then closes: a failed body read.
class TruncatingServer {
 public:
  TruncatingServer()
      : port_(testsupport::freePort()), proc_({kPython, "-c", kScript, std::to_string(port_)}) {
    EXPECT_TRUE(testsupport::waitForPort(port_)) << "truncating server did not start";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pac.js"; }

 private:
  static constexpr const char* kScript = R"PY(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
while True:
    c, _ = s.accept()
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfunction Find")
    c.close()
)PY";
  int port_;
  testsupport::BackgroundProcess proc_;
};

// A self-signed certificate for localhost and 127.0.0.1; point SSL_CERT_FILE at `cert` to trust it.
struct TlsIdentity {
  std::string cert, key;
};
inline TlsIdentity makeLocalhostIdentity(const testsupport::TempDir& dir, const std::string& name) {
  TlsIdentity id{dir.file(name + ".crt"), dir.file(name + ".key")};
  auto r = testsupport::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                                    "-keyout", id.key, "-out", id.cert});
  EXPECT_EQ(r.status, 0) << r.err;
  return id;
}

// Answers every GET with `status` over TLS.
class HttpsStatusServer {
 public:
  HttpsStatusServer(int status, const TlsIdentity& id)
      : port_(testsupport::freePort()),
        proc_({kPython, "-c", kScript, std::to_string(port_), std::to_string(status), id.cert, id.key}) {
    EXPECT_TRUE(testsupport::waitForPort(port_)) << "https server did not start";
  }
  int port() const { return port_; }
  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/"; }

 private:
  static constexpr const char* kScript = R"PY(
import http.server, ssl, sys
port, status, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b"answer"
        self.send_response(status)
        if status == 407:
            self.send_header("Proxy-Authenticate", 'Basic realm="svc"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";
  int port_;
  testsupport::BackgroundProcess proc_;
};

// tinyproxy on 127.0.0.1: tunnels CONNECT to any port, or with credentials demands them (a
// CONNECT without them is refused with 407).
class TinyProxy {
 public:
  TinyProxy(const testsupport::TempDir& dir, const std::string& user = "", const std::string& password = "")
      : port_(testsupport::freePort()) {
    std::string conf = dir.file("tinyproxy-" + std::to_string(port_) + ".conf");
    std::string text = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Critical\nMaxClients 20\n";
    if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
    writeFile(conf, text);
    proc_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf});
    EXPECT_TRUE(testsupport::waitForPort(port_)) << "tinyproxy did not start";
  }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<testsupport::BackgroundProcess> proc_;
};

// A TCP listener that never accepts: connects to it succeed through the backlog.
class OpenPort {
 public:
  OpenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~OpenPort() { close(); }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string portText() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Collects the program logger's lines ("LEVEL message") while alive, with verbose logging on.
class LogCapture {
 public:
  LogCapture() : backend_(std::make_shared<Sink>()) {
    ostrellogging::_log.setBackends({backend_});
    ostrellogging::_verbose.store(true);
  }
  ~LogCapture() {
    ostrellogging::_log.setBackends({});
    ostrellogging::_verbose.store(false);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(backend_->mutex);
    return backend_->lines;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  struct Sink : ostrellogging::Backend {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const ostrellogging::Record& r) override {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(ostrellogging::levelName(r.level)) + " " + r.message);
    }
  };
  std::shared_ptr<Sink> backend_;
};

// Sets (or with nullptr unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old, hadOld_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (hadOld_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool hadOld_ = false;
};

}  // namespace pactest
