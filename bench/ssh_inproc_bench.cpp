// SSH layer bake-off: SSH carried in process over a mutual-TLS stream, driven by one Asio loop.
//
//   ssh_inproc_bench CANDIDATE  (libssh, libssh2, adapter, adapter-asio-tls, session, session-own-tls,
//       openssh; settings in the environment, see Settings below; bench/ssh_inproc_bench.sh sets up
//       the node and runs them)
//   ssh_inproc_bench --candidates   (those this build has)
//
// Each candidate dials the node (stunnel demanding a client certificate in front of sshd), runs SSH
// over the TLS stream, and asks for a remote forward. Device threads then connect to the node's
// forwarded port; every forwarded channel is served by the bench itself, with no local socket:
// a 9-byte header ('U' or 'D', then a big-endian byte count) says whether to swallow an upload or
// to send a download. `openssh` is the hand-built reference: stunnel in client mode and `ssh -N -R`
// forwarding to a local TCP sink/source in this process.
//
// Output: one line per measurement, "RESULT candidate test streams MiB seconds MB/s cpu_s cpu_s_per_GiB".
// CPU is the client side only: the loop thread (getrusage RUSAGE_THREAD) for the in-process candidates,
// the ssh and stunnel processes (/proc/PID/stat) for the reference.
// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
// The build defines DAROROD_BENCH_LIBSSH2 where libssh2 is installed.
#ifndef DAROROD_BENCH_LIBSSH2
#define DAROROD_BENCH_LIBSSH2 0
#endif
#if DAROROD_BENCH_LIBSSH2
#include <libssh2.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "netio/relay.h"
#include "netio/tls_socket.h"
#include "ssh/session.h"
#include "ssh/transport_pair.h"
#include "ssh/user_key.h"

// Built into libssh (linked statically) but not exported by its shared library.
extern "C" int ssh_handle_packets(ssh_session session, int timeout);

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<tcp::socket>;

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
size_t envSize(const char* name, size_t fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : std::stoull(v);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ssh_inproc_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

struct Settings {
  int tlsPort = std::stoi(env("BENCH_TLS_PORT", "0"));        // the node's TLS listener
  int remotePort = std::stoi(env("BENCH_REMOTE_PORT", "0"));  // port the node listens on for the device
  std::string caFile = env("BENCH_CA");                       // node CA
  std::string certFile = env("BENCH_CLIENT_CERT");            // client certificate
  std::string keyFile = env("BENCH_CLIENT_KEY");              // client TLS key
  std::string sshKeyFile = env("BENCH_SSH_KEY");              // SSH user key (PEM/OpenSSH)
  std::string user = env("BENCH_USER", "root");
  std::string workDir = env("BENCH_DIR", "/tmp");
  std::string ciphers = env("BENCH_CIPHERS");  // empty: the candidate's own choice below
  std::string macs = env("BENCH_MACS");
  size_t singleMiB = envSize("BENCH_MIB", 1024);           // one stream each way
  size_t streams = envSize("BENCH_STREAMS", 16);           // then this many concurrent streams
  size_t multiMiB = envSize("BENCH_MULTI_MIB", 0);         // total over all streams (0: BENCH_MIB)
  size_t windowBytes = envSize("BENCH_WINDOW", 8u << 20);  // receive window we grant per channel
  // The session's initial receive window per channel; 0: the product's default.
  size_t sessionWindow = envSize("BENCH_SESSION_WINDOW", 0);
  // Round trips: BENCH_ROUNDTRIPS one-byte echoes on one connection while BENCH_IDLE other forwarded
  // connections stay open and silent (what a round costs with many idle channels); adapter and session.
  size_t roundTrips = envSize("BENCH_ROUNDTRIPS", 0);
  size_t idle = envSize("BENCH_IDLE", 0);
};

// Forwarded channels the in-process candidate has taken (the idle ones are counted in).
std::atomic<size_t> servedChannels{0};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

double threadCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------------------------
// What every forwarded channel does, whatever carries it: read the header, then swallow or send.
class Job {
 public:
  // Bytes the channel received; returns false on a malformed header.
  bool received(const char* data, size_t n) {
    headerBytes_ = 0;
    while (n > 0 && header_.size() < 9) {
      header_.push_back(*data++);
      --n;
      ++headerBytes_;
    }
    if (header_.size() < 9) return true;
    if (!started_) {
      started_ = true;
      upload_ = header_[0] == 'U';
      echo_ = header_[0] == 'E';
      if (!upload_ && !echo_ && header_[0] != 'D') return false;
      for (int i = 1; i < 9; ++i) size_ = size_ << 8 | static_cast<unsigned char>(header_[i]);
    }
    consumed_ += n;
    return true;
  }
  bool started() const { return started_; }
  bool upload() const { return upload_; }
  // Everything after the header goes back (round trips); the last received() began with this many
  // header bytes.
  bool echo() const { return started_ && echo_; }
  size_t headerBytes() const { return headerBytes_; }
  // The upload has fully arrived: time to close.
  bool uploadDone() const { return started_ && upload_ && consumed_ >= size_; }
  // Download bytes still to send.
  size_t toSend() const { return started_ && !upload_ ? size_ - sent_ : 0; }
  void sent(size_t n) { sent_ += n; }

 private:
  std::string header_;
  size_t headerBytes_ = 0;
  bool started_ = false, upload_ = false, echo_ = false;
  uint64_t size_ = 0, consumed_ = 0, sent_ = 0;
};

const std::vector<char>& sourceBytes() {
  static const std::vector<char> bytes(256 * 1024, 'x');
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The TLS leg: dial with the client certificate, verify the node against its CA.
std::unique_ptr<TlsStream> dialTls(asio::io_context& io, ssl::context& ctx, const Settings& s) {
  auto stream = std::make_unique<TlsStream>(io, ctx);
  tcp::endpoint node(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.tlsPort));
  stream->lowest_layer().connect(node);
  stream->lowest_layer().set_option(tcp::no_delay(true));
  stream->handshake(ssl::stream_base::client);
  return stream;
}

// The TLS leg as the client runs it: our own socket (netio/tls_socket.h), many records per system call.
std::unique_ptr<netio::TlsSocket> dialOwnTls(asio::io_context& io, ssl::context& ctx, const Settings& s) {
  auto stream = std::make_unique<netio::TlsSocket>(io.get_executor(), ctx.native_handle());
  tcp::endpoint node(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.tlsPort));
  stream->next_layer().connect(node);
  stream->next_layer().set_option(tcp::no_delay(true));
  auto done = asio::co_spawn(io, stream->handshake(), asio::use_future);
  io.run();
  io.restart();
  if (const boost::system::error_code ec = done.get()) die("TLS handshake: " + ec.message());
  return stream;
}

template <typename Tls>
std::unique_ptr<Tls> dial(asio::io_context& io, ssl::context& ctx, const Settings& s) {
  if constexpr (std::is_same_v<Tls, netio::TlsSocket>)
    return dialOwnTls(io, ctx, s);
  else
    return dialTls(io, ctx, s);
}

ssl::context makeTlsContext(const Settings& s) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.load_verify_file(s.caFile);
  ctx.use_certificate_chain_file(s.certFile);
  ctx.use_private_key_file(s.keyFile, ssl::context::pem);
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

#if DAROROD_BENCH_LIBSSH2
// ---------------------------------------------------------------------------------------------
// Candidate libssh2: the library's socket I/O replaced by callbacks on two in-memory buffers that
// the TLS stream fills and drains. No descriptor at all.
class Libssh2Candidate {
 public:
  using Tls = TlsStream;
  Libssh2Candidate(asio::io_context& io, TlsStream& tls, const Settings& s) : io_(io), tls_(tls), s_(s) {
    if (libssh2_init(0) != 0) die("libssh2_init");
    session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    // The casts are the library's documented way to install the transport callbacks.
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND,
                                 reinterpret_cast<void*>(&Libssh2Candidate::onSend));
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV,
                                 reinterpret_cast<void*>(&Libssh2Candidate::onRecv));
    libssh2_session_set_blocking(session_, 0);
    const std::string ciphers = s.ciphers.empty() ? "aes128-ctr" : s.ciphers;
    const std::string macs = s.macs.empty() ? "hmac-sha2-256" : s.macs;
    libssh2_session_method_pref(session_, LIBSSH2_METHOD_CRYPT_CS, ciphers.c_str());
    libssh2_session_method_pref(session_, LIBSSH2_METHOD_CRYPT_SC, ciphers.c_str());
    libssh2_session_method_pref(session_, LIBSSH2_METHOD_MAC_CS, macs.c_str());
    libssh2_session_method_pref(session_, LIBSSH2_METHOD_MAC_SC, macs.c_str());
    key_ = readFile(s.sshKeyFile);
    readBuffer_.resize(256 * 1024);
    placeholderFd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  ~Libssh2Candidate() {
    channels_.clear();
    if (listener_) libssh2_channel_forward_cancel(listener_);
    libssh2_session_free(session_);
    ::close(placeholderFd_);
  }

  void start(std::function<void(std::string)> ready) {
    ready_ = std::move(ready);
    readTls();
    drive();
  }

  std::string negotiated() const {
    auto m = [&](int kind) {
      const char* v = libssh2_session_methods(session_, kind);
      return std::string(v ? v : "?");
    };
    return "kex=" + m(LIBSSH2_METHOD_KEX) + " cipher=" + m(LIBSSH2_METHOD_CRYPT_CS) + "/" +
           m(LIBSSH2_METHOD_CRYPT_SC) + " mac=" + m(LIBSSH2_METHOD_MAC_CS) +
           " hostkey=" + m(LIBSSH2_METHOD_HOSTKEY);
  }

 private:
  struct Chan {
    explicit Chan(LIBSSH2_CHANNEL* c) : ch(c) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;
    ~Chan() { libssh2_channel_free(ch); }
    LIBSSH2_CHANNEL* ch;
    Job job;
    bool eofSent = false, closed = false;
  };

  // Bytes for the peer: queued without limit here (the callers below stop producing above a high-water
  // mark), so the library never sees EAGAIN on send and never holds a half-sent packet.
  static ssize_t onSend(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Libssh2Candidate*>(*abstract);
    const char* p = static_cast<const char*>(buffer);
    self->out_.insert(self->out_.end(), p, p + length);
    return static_cast<ssize_t>(length);
  }
  // Bytes from the peer: -EAGAIN when none are buffered, 0 once the TLS stream ended.
  static ssize_t onRecv(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Libssh2Candidate*>(*abstract);
    const size_t avail = self->in_.size() - self->inPos_;
    if (avail == 0) return self->tlsEnded_ ? 0 : -EAGAIN;
    const size_t n = std::min(length, avail);
    std::memcpy(buffer, self->in_.data() + self->inPos_, n);
    self->inPos_ += n;
    if (self->inPos_ == self->in_.size()) {
      self->in_.clear();
      self->inPos_ = 0;
    }
    return static_cast<ssize_t>(n);
  }

  static constexpr size_t kOutHighWater = 1 << 20;

  void readTls() {
    tls_.async_read_some(asio::buffer(readBuffer_), [this](boost::system::error_code ec, size_t n) {
      if (ec) {
        tlsEnded_ = true;
        drive();
        return;
      }
      in_.insert(in_.end(), readBuffer_.data(), readBuffer_.data() + n);
      drive();
      readTls();
    });
  }

  void flush() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    writeBuffer_.swap(out_);
    out_.clear();
    asio::async_write(tls_, asio::buffer(writeBuffer_), [this](boost::system::error_code ec, size_t) {
      writing_ = false;
      writeBuffer_.clear();
      if (ec) die("TLS write: " + ec.message());
      drive();
    });
  }

  void drive() {
    step();
    flush();
  }

  void step() {
    int rc = 0;
    switch (phase_) {
      case Phase::Handshake:
        // No socket, but the library refuses -1 ("Bad socket provided") and sets O_NONBLOCK on whatever
        // it is given; a descriptor of our own on /dev/null takes that and is otherwise never used.
        rc = libssh2_session_handshake(session_, placeholderFd_);
        if (rc == LIBSSH2_ERROR_EAGAIN) return;
        if (rc) fail("handshake");
        phase_ = Phase::Auth;
        [[fallthrough]];
      case Phase::Auth:
        rc = libssh2_userauth_publickey_frommemory(session_, s_.user.data(), s_.user.size(), nullptr, 0,
                                                   key_.data(), key_.size(), nullptr);
        if (rc == LIBSSH2_ERROR_EAGAIN) return;
        if (rc) fail("publickey auth");
        phase_ = Phase::Listen;
        [[fallthrough]];
      case Phase::Listen:
        listener_ = libssh2_channel_forward_listen_ex(session_, "127.0.0.1", s_.remotePort, nullptr, 64);
        if (!listener_) {
          if (libssh2_session_last_errno(session_) == LIBSSH2_ERROR_EAGAIN) return;
          fail("remote forward");
        }
        phase_ = Phase::Running;
        if (ready_) ready_(negotiated());
        [[fallthrough]];
      case Phase::Running:
        run();
    }
  }

  void run() {
    if (tlsEnded_) die("node closed the TLS stream");
    for (bool progress = true; progress;) {
      progress = false;
      while (LIBSSH2_CHANNEL* ch = libssh2_channel_forward_accept(listener_)) {
        auto c = std::make_unique<Chan>(ch);
        unsigned int window = 0;
        if (s_.windowBytes > LIBSSH2_CHANNEL_WINDOW_DEFAULT) {
          libssh2_channel_receive_window_adjust2(ch, s_.windowBytes - LIBSSH2_CHANNEL_WINDOW_DEFAULT, 1,
                                                 &window);
        }
        channels_.push_back(std::move(c));
        progress = true;
      }
      for (auto it = channels_.begin(); it != channels_.end();) {
        progress |= pump(**it);
        if ((*it)->closed) {
          it = channels_.erase(it);
        } else {
          ++it;
        }
      }
      if (out_.size() > kOutHighWater) break;
    }
  }

  // One channel: take in what arrived, send what the window allows. True when something moved.
  bool pump(Chan& c) {
    bool progress = false;
    std::array<char, 64 * 1024> buf;
    while (true) {
      const ssize_t n = libssh2_channel_read(c.ch, buf.data(), buf.size());
      if (n > 0) {
        if (!c.job.received(buf.data(), static_cast<size_t>(n))) die("bad header");
        progress = true;
        continue;
      }
      if (n == LIBSSH2_ERROR_EAGAIN || n == 0) break;
      die("channel read " + std::to_string(n));
    }
    while (c.job.toSend() > 0 && out_.size() < kOutHighWater) {
      const auto& src = sourceBytes();
      const ssize_t n = libssh2_channel_write(c.ch, src.data(), std::min(src.size(), c.job.toSend()));
      if (n == LIBSSH2_ERROR_EAGAIN) break;  // the peer's window is closed
      if (n < 0) die("channel write " + std::to_string(n));
      c.job.sent(static_cast<size_t>(n));
      progress = true;
    }
    const bool finished = c.job.started() && (c.job.upload() ? c.job.uploadDone() : c.job.toSend() == 0);
    if (finished && !c.eofSent) {
      if (libssh2_channel_send_eof(c.ch) == LIBSSH2_ERROR_EAGAIN) return progress;
      c.eofSent = true;
      progress = true;
    }
    if (c.eofSent && !c.closed) {
      const int rc = libssh2_channel_close(c.ch);
      if (rc == LIBSSH2_ERROR_EAGAIN) return progress;
      c.closed = true;
      progress = true;
    }
    return progress;
  }

  [[noreturn]] void fail(const char* what) {
    char* msg = nullptr;
    libssh2_session_last_error(session_, &msg, nullptr, 0);
    die(std::string("libssh2 ") + what + ": " + (msg ? msg : "?"));
  }

  enum class Phase { Handshake, Auth, Listen, Running };
  asio::io_context& io_;
  TlsStream& tls_;
  const Settings& s_;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_LISTENER* listener_ = nullptr;
  int placeholderFd_ = -1;
  std::string key_;
  Phase phase_ = Phase::Handshake;
  std::function<void(std::string)> ready_;
  std::vector<char> in_, out_, writeBuffer_, readBuffer_;
  size_t inPos_ = 0;
  bool writing_ = false, tlsEnded_ = false;
  std::list<std::unique_ptr<Chan>> channels_;
};

#endif  // DAROROD_BENCH_LIBSSH2

// ---------------------------------------------------------------------------------------------
// Candidate libssh: the library on one end of a socketpair; Asio pumps the other end to and from
// the TLS stream and watches the library's end instead of a poll thread.
class LibsshCandidate {
 public:
  using Tls = TlsStream;
  LibsshCandidate(asio::io_context& io, TlsStream& tls, const Settings& s)
      : io_(io), tls_(tls), s_(s), ours_(io), theirs_(io) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    const int size = 4 << 20;
    for (int fd : fds) {
      // Beyond net.core.wmem_max only with the FORCE variants (root); either way a hint.
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    libsshFd_ = fds[0];
    ours_.assign(asio::local::stream_protocol(), fds[1]);
    theirs_.assign(::dup(fds[0]));  // only waited on; libssh owns and closes fds[0]

    ssh_init();
    session_ = ssh_new();
    int verbosity = SSH_LOG_NOLOG;
    bool processConfig = false;
    const std::string ciphers = s.ciphers.empty() ? "aes128-gcm@openssh.com" : s.ciphers;
    socket_t fd = libsshFd_;
    if (ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) ||
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) ||
        ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1") ||
        ssh_options_set(session_, SSH_OPTIONS_USER, s.user.c_str()) ||
        ssh_options_set(session_, SSH_OPTIONS_FD, &fd) ||
        ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()) ||
        ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()) ||
        (!s.macs.empty() && (ssh_options_set(session_, SSH_OPTIONS_HMAC_C_S, s.macs.c_str()) ||
                             ssh_options_set(session_, SSH_OPTIONS_HMAC_S_C, s.macs.c_str())))) {
      die(std::string("libssh options: ") + ssh_get_error(session_));
    }
    if (ssh_pki_import_privkey_base64(readFile(s.sshKeyFile).c_str(), nullptr, nullptr, nullptr, &key_) !=
        SSH_OK)
      die("libssh key import");
    ssh_set_blocking(session_, 0);
    ssh_set_message_callback(session_, &LibsshCandidate::onMessage, this);
    ssh_set_counters(session_, &counter_, nullptr);
    fromTls_.resize(256 * 1024);
    fromSsh_.resize(256 * 1024);
    buf_.resize(256 * 1024);
  }
  ~LibsshCandidate() {
    channels_.clear();
    ssh_key_free(key_);
    ssh_free(session_);
  }

  void start(std::function<void(std::string)> ready) {
    ready_ = std::move(ready);
    tlsToPair();
    pairToTls();
    drive();
  }

  std::string negotiated() const {
    return std::string("cipher=") + ssh_get_cipher_out(session_) + "/" + ssh_get_cipher_in(session_) +
           " mac=" + ssh_get_hmac_out(session_) + " kex=" + ssh_get_kex_algo(session_);
  }

 private:
  struct Chan {
    explicit Chan(ssh_channel c) : ch(c) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;
    ~Chan() { ssh_channel_free(ch); }
    ssh_channel ch;
    Job job;
    bool eofSent = false;
  };

  static int onMessage(ssh_session, ssh_message message, void* self) {
    if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN &&
        ssh_message_subtype(message) == SSH_CHANNEL_FORWARDED_TCPIP) {
      if (ssh_channel ch = ssh_message_channel_request_open_reply_accept(message)) {
        static_cast<LibsshCandidate*>(self)->accepted_.push_back(ch);
      }
      return 0;
    }
    return 1;
  }

  // TLS -> our end of the pair, and our end -> TLS: two plain copy loops.
  void tlsToPair() {
    tls_.async_read_some(asio::buffer(fromTls_), [this](boost::system::error_code ec, size_t n) {
      if (ec) die("node closed the TLS stream: " + ec.message());
      asio::async_write(ours_, asio::buffer(fromTls_, n), [this](boost::system::error_code ec2, size_t) {
        if (ec2) die("pair write");
        tlsToPair();
      });
    });
  }
  void pairToTls() {
    ours_.async_read_some(asio::buffer(fromSsh_), [this](boost::system::error_code ec, size_t n) {
      if (ec) die("pair read");
      asio::async_write(tls_, asio::buffer(fromSsh_, n), [this](boost::system::error_code ec2, size_t) {
        if (ec2) die("TLS write");
        pairToTls();
      });
    });
  }

  void armWaits() {
    if (!waitingRead_) {
      waitingRead_ = true;
      theirs_.async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
        waitingRead_ = false;
        if (!ec) drive();
      });
    }
    if (!waitingWrite_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING)) {
      waitingWrite_ = true;
      theirs_.async_wait(asio::posix::descriptor_base::wait_write, [this](boost::system::error_code ec) {
        waitingWrite_ = false;
        if (!ec) drive();
      });
    }
  }

  void drive() {
    step();
    armWaits();
  }

  void step() {
    int rc = 0;
    switch (phase_) {
      case Phase::Connect:
        rc = ssh_connect(session_);
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) fail("connect");
        phase_ = Phase::Auth;
        [[fallthrough]];
      case Phase::Auth:
        rc = ssh_userauth_publickey(session_, nullptr, key_);
        if (rc == SSH_AUTH_AGAIN) return;
        if (rc != SSH_AUTH_SUCCESS) fail("publickey auth");
        phase_ = Phase::Listen;
        [[fallthrough]];
      case Phase::Listen:
        rc = ssh_channel_listen_forward(session_, "127.0.0.1", s_.remotePort, nullptr);
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) fail("remote forward");
        phase_ = Phase::Running;
        if (ready_) ready_(negotiated());
        [[fallthrough]];
      case Phase::Running:
        run();
    }
  }

  void run() {
    for (bool progress = true; progress;) {
      progress = false;
      // libssh takes in at most 4 KiB per call: drain what the pair already holds.
      for (int round = 0; round < 64; ++round) {
        const uint64_t before = counter_.in_bytes;
        if (ssh_handle_packets(session_, 0) == SSH_ERROR) fail("connection lost");
        if (counter_.in_bytes == before) break;
        progress = true;
      }
      for (ssh_channel ch : accepted_) channels_.push_back(std::make_unique<Chan>(ch));
      accepted_.clear();
      for (auto it = channels_.begin(); it != channels_.end();) {
        bool done = false;
        progress |= pump(**it, done);
        if (done) {
          it = channels_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  bool pump(Chan& c, bool& done) {
    bool progress = false;
    // Read exactly what is buffered: libssh 0.10 reopens the window on every read call.
    while (true) {
      const int avail = ssh_channel_poll(c.ch, 0);
      if (avail == SSH_ERROR)
        die(std::string("channel poll: ") + ssh_get_error(session_) + " errno " + std::strerror(errno) +
            " status " + std::to_string(ssh_get_status(session_)) + " open " +
            std::to_string(ssh_channel_is_open(c.ch)));
      if (avail <= 0) break;
      const int n = ssh_channel_read_nonblocking(
          c.ch, buf_.data(), static_cast<uint32_t>(std::min<size_t>(avail, buf_.size())), 0);
      if (n < 0) die("channel read");
      if (n == 0) break;
      if (!c.job.received(buf_.data(), static_cast<size_t>(n))) die("bad header");
      progress = true;
    }
    while (c.job.toSend() > 0) {
      const uint32_t window = ssh_channel_window_size(c.ch);
      if (window == 0) break;
      const auto& src = sourceBytes();
      const size_t len = std::min<size_t>({src.size(), c.job.toSend(), window});
      const int n = ssh_channel_write(c.ch, src.data(), static_cast<uint32_t>(len));
      if (n == SSH_ERROR) die("channel write");
      if (n <= 0) break;
      c.job.sent(static_cast<size_t>(n));
      progress = true;
      if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) break;  // the pair is full: wait for it
    }
    const bool finished = c.job.started() && (c.job.upload() ? c.job.uploadDone() : c.job.toSend() == 0);
    if (finished && !c.eofSent) {
      ssh_channel_send_eof(c.ch);
      ssh_channel_close(c.ch);
      c.eofSent = true;
      done = true;
      progress = true;
    }
    return progress;
  }

  [[noreturn]] void fail(const char* what) {
    die(std::string("libssh ") + what + ": " + ssh_get_error(session_));
  }

  enum class Phase { Connect, Auth, Listen, Running };
  asio::io_context& io_;
  TlsStream& tls_;
  const Settings& s_;
  asio::local::stream_protocol::socket ours_;
  asio::posix::stream_descriptor theirs_;
  int libsshFd_ = -1;
  ssh_session session_ = nullptr;
  ssh_key key_ = nullptr;
  ssh_counter_struct counter_{};
  Phase phase_ = Phase::Connect;
  std::function<void(std::string)> ready_;
  std::vector<char> fromTls_, fromSsh_, buf_;
  bool waitingRead_ = false, waitingWrite_ = false;
  std::vector<ssh_channel> accepted_;
  std::list<std::unique_ptr<Chan>> channels_;
};

// ---------------------------------------------------------------------------------------------
// Candidate adapter: the same libssh-on-a-socketpair approach, through the reusable transport in
// ssh/transport_pair.h (channels as read_some/write_some with posted completions). `adapter` runs it
// over the client's own TLS socket, as the client does; `adapter-asio-tls` over Asio's TLS stream.
template <typename TlsKind>
class AdapterCandidate {
 public:
  using Tls = TlsKind;
  AdapterCandidate(asio::io_context& io, Tls& tls, const Settings& s) : io_(io), tls_(tls), s_(s) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(readFile(s.sshKeyFile).c_str(), nullptr, nullptr, nullptr, &key) !=
        SSH_OK)
      die("libssh key import");
    ssh::PairTransport::Settings settings;
    settings.user = s.user;
    if (!s.ciphers.empty()) settings.ciphers = s.ciphers;
    if (auto err = ssh::PairTransport::create(io.get_executor(), settings,
                                              std::make_shared<const ssh::PublicKeyAuth>(ssh::KeyHandle(key)),
                                              transport_))
      die(err.text());
    fromTls_.resize(256 * 1024);
    fromSsh_.resize(256 * 1024);
  }

  void start(std::function<void(std::string)> ready) {
    ready_ = std::move(ready);
    tlsToPair();
    pairToTls();
    transport_->onForwardedChannel(
        [](std::unique_ptr<ssh::ForwardedChannel> c) { std::make_shared<Served>(std::move(c))->read(); });
    transport_->onClosed([](common::Error why) { die(why.text()); });
    transport_->start([this](common::Error e) {
      if (e) die(e.text());
      transport_->requestForward("127.0.0.1", s_.remotePort, [this](common::Error e2) {
        if (e2) die(e2.text());
        ready_("cipher=" + s_.ciphers + " (transport_pair defaults when empty)");
      });
    });
  }

 private:
  // One forwarded channel: header, then sink or source, with the channel's read_some/write_some.
  struct Served : std::enable_shared_from_this<Served> {
    explicit Served(std::unique_ptr<ssh::ForwardedChannel> c) : channel(std::move(c)) { ++servedChannels; }
    void read() {
      channel->read_some(asio::buffer(buf),
                         [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                           if (ec) return;
                           if (!self->job.received(self->buf.data(), n)) die("bad header");
                           if (self->job.echo()) return self->echo(self->job.headerBytes(), n);
                           if (self->job.uploadDone()) return self->channel->shutdown();
                           if (self->job.started() && !self->job.upload()) return self->write();
                           self->read();
                         });
    }
    void echo(size_t from, size_t to) {
      if (from == to) return read();
      channel->write_some(
          asio::buffer(buf.data() + from, to - from),
          [self = this->shared_from_this(), from, to](boost::system::error_code ec, size_t n) {
            if (!ec) self->echo(from + n, to);
          });
    }
    void write() {
      if (job.toSend() == 0) return channel->shutdown();
      const auto& src = sourceBytes();
      channel->write_some(asio::buffer(src.data(), std::min(src.size(), job.toSend())),
                          [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                            if (ec) return;
                            self->job.sent(n);
                            self->write();
                          });
    }
    std::unique_ptr<ssh::ForwardedChannel> channel;
    Job job;
    std::array<char, 256 * 1024> buf;
  };

  void tlsToPair() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            boost::system::error_code ec;
            const size_t n =
                co_await netio::detail::readBlock(tls_, asio::buffer(fromTls_.data(), netio::kTlsBlock), ec);
            if (ec) die("node closed the TLS stream: " + ec.message());
            co_await asio::async_write(transport_->wire(), asio::buffer(fromTls_, n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) die("pair write");
          }
        },
        asio::detached);
  }
  void pairToTls() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            boost::system::error_code ec;
            const size_t n =
                co_await transport_->wire().async_read_some(asio::buffer(fromSsh_.data(), netio::kTlsBlock),
                                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec) die("pair read");
            co_await netio::detail::writeBlock(tls_, asio::buffer(fromSsh_.data(), n), ec);
            if (ec) die("TLS write");
          }
        },
        asio::detached);
  }

  asio::io_context& io_;
  Tls& tls_;
  const Settings& s_;
  std::unique_ptr<ssh::PairTransport> transport_;
  std::function<void(std::string)> ready_;
  std::vector<char> fromTls_, fromSsh_;
};

// ---------------------------------------------------------------------------------------------
// The client's own TLS socket (netio/tls_socket.h) as the byte stream a session takes: movable, with
// async_read_some / async_write_some over its coroutine calls. It does not own the socket.
class OwnTlsStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit OwnTlsStream(netio::TlsSocket& socket) : socket_(&socket) {}
  executor_type get_executor() { return socket_->get_executor(); }
  netio::TcpStream& lowest_layer() { return socket_->lowest_layer(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [s = socket_](auto handler, asio::mutable_buffer into) {
          asio::co_spawn(
              s->get_executor(),
              [s, into]() -> asio::awaitable<std::pair<boost::system::error_code, size_t>> {
                boost::system::error_code ec;
                const size_t n = co_await s->readSome(into, ec);
                co_return std::pair(ec, n);
              },
              [h = std::move(handler)](std::exception_ptr,
                                       std::pair<boost::system::error_code, size_t> r) mutable {
                std::move(h)(r.first, r.second);
              });
        },
        token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  }

  // Takes the whole first buffer: the socket encrypts and sends all of it.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [s = socket_](auto handler, asio::const_buffer data) {
          asio::co_spawn(
              s->get_executor(),
              [s, data]() -> asio::awaitable<std::pair<boost::system::error_code, size_t>> {
                const boost::system::error_code ec = co_await s->write(data);
                co_return std::pair(ec, ec ? size_t{0} : data.size());
              },
              [h = std::move(handler)](std::exception_ptr,
                                       std::pair<boost::system::error_code, size_t> r) mutable {
                std::move(h)(r.first, r.second);
              });
        },
        token, asio::const_buffer(*asio::buffer_sequence_begin(buffers)));
  }

 private:
  netio::TlsSocket* socket_;
};

// ---------------------------------------------------------------------------------------------
// Candidate session: our own SSH client (ssh/session.h), with no library underneath; each forwarded
// channel is an ssh::ForwardedStream served by a coroutine. `session` runs it over Asio's TLS stream,
// `session-own-tls` over the client's own TLS socket.
template <typename TlsKind>
class SessionCandidate {
 public:
  using Tls = TlsKind;
  SessionCandidate(asio::io_context& io, Tls& tls, const Settings& s) : io_(io), tls_(tls), s_(s) {
    key_ = ssh::UserKey::fromPem(readFile(s.sshKeyFile));
    if (!key_) die("session: the user key does not parse");
  }

  void start(std::function<void(std::string)> ready) {
    ready_ = std::move(ready);
    asio::co_spawn(io_, carry(), [](const std::exception_ptr& e) {
      if (e) std::rethrow_exception(e);
    });
  }

 private:
  asio::awaitable<void> carry() {
    ssh::SessionSettings settings;
    settings.protocol.user = s_.user;
    settings.protocol.key = ssh::authKeyOf(key_);
    settings.protocol.keepAliveInterval = std::chrono::seconds(30);  // as the client runs it
    settings.transport.ciphers = {s_.ciphers.empty() ? "aes128-gcm@openssh.com" : s_.ciphers};
    if (!s_.macs.empty()) settings.transport.macs = {s_.macs};
    settings.setupTimeout = std::chrono::seconds(20);
    if (s_.sessionWindow > 0) {
      settings.protocol.windows.initial = static_cast<uint32_t>(s_.sessionWindow);
      settings.protocol.windows.perChannel =
          std::max(settings.protocol.windows.perChannel, settings.protocol.windows.initial);
    }
    // The session owns the stream from here; the bench's handle to it stays behind, moved from.
    auto session = co_await ssh::Session::handshake(nodeStream(), std::move(settings));
    if (!session) die(session.error().text());
    session_ = std::make_unique<ssh::Session>(std::move(*session));
    auto port = co_await session_->requestForward("127.0.0.1", static_cast<uint32_t>(s_.remotePort));
    if (!port) die(port.error().text());
    const auto& a = session_->transport().algorithms();
    asio::co_spawn(io_, acceptAll(session_.get()), asio::detached);
    ready_("cipher=" + a.cipherOut + "/" + a.cipherIn + " mac=" + a.macOut + " kex=" + a.kex +
           " hostkey=" + a.hostKey + (a.strictKex ? " strict-kex" : ""));
    const ssh::SessionEnded why = co_await session_->run();
    die("session ended: " + why.error.text());
  }

  auto nodeStream() {
    if constexpr (std::is_same_v<Tls, netio::TlsSocket>)
      return OwnTlsStream(tls_);
    else
      return std::move(tls_);
  }

  static asio::awaitable<void> acceptAll(ssh::Session* session) {
    while (true) {
      auto stream = co_await session->accept();
      if (!stream) co_return;
      ++servedChannels;
      asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*stream)), asio::detached);
    }
  }

  // One forwarded channel: header, then sink, source or echo.
  static asio::awaitable<void> serve(ssh::ForwardedStream stream) {
    std::vector<char> buf(256 * 1024);
    Job job;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (!job.started() || job.upload() || job.echo()) {
      const size_t n = co_await stream.async_read_some(asio::buffer(buf), token);
      if (ec) co_return;
      if (!job.received(buf.data(), n)) die("bad header");
      if (job.echo()) {
        co_await asio::async_write(
            stream, asio::buffer(buf.data() + job.headerBytes(), n - job.headerBytes()), token);
        if (ec) co_return;
      }
      if (job.uploadDone()) break;
    }
    const auto& src = sourceBytes();
    while (job.toSend() > 0) {
      const size_t n = co_await stream.async_write_some(
          asio::buffer(src.data(), std::min(src.size(), job.toSend())), token);
      if (ec) co_return;
      job.sent(n);
    }
    ssh::shutdownSend(stream);
  }

  asio::io_context& io_;
  Tls& tls_;
  const Settings& s_;
  std::shared_ptr<const ssh::UserKey> key_;
  std::unique_ptr<ssh::Session> session_;
  std::function<void(std::string)> ready_;
};

// ---------------------------------------------------------------------------------------------
// The device: blocking TCP clients on their own threads, against the node's forwarded port.
int connectLoopback(int port) {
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

void deviceTransfer(int port, bool upload, uint64_t bytes) {
  const int fd = connectLoopback(port);
  if (fd < 0) die("device cannot connect to the forwarded port");
  char header[9];
  header[0] = upload ? 'U' : 'D';
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>(bytes >> (56 - 8 * i));
  if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header) die("device header");
  std::vector<char> buf(256 * 1024, 'u');
  if (upload) {
    for (uint64_t sent = 0; sent < bytes;) {
      const ssize_t n = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) die(std::string("device send: ") + (n < 0 ? std::strerror(errno) : "nothing taken"));
      sent += static_cast<uint64_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  } else {
    uint64_t got = 0;
    while (true) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    if (got != bytes) die("device got " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
  }
  ::close(fd);
}

// One connection of `trips` one-byte round trips (an echo); returns seconds.
double devicePingPong(int port, uint64_t trips) {
  const int fd = connectLoopback(port);
  if (fd < 0) die("device cannot connect to the forwarded port");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char header[9];
  header[0] = 'E';
  for (int i = 0; i < 8; ++i) header[1 + i] = static_cast<char>(trips >> (56 - 8 * i));
  if (::send(fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header) die("device header");
  const auto begin = Clock::now();
  for (uint64_t i = 0; i < trips; ++i) {
    char byte = 'p';
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &byte, 1, 0) != 1) die("device round trip");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  return seconds;
}

// Moves `totalMiB` through `streams` concurrent connections; returns seconds.
double runTransfers(int port, bool upload, size_t streams, size_t totalMiB) {
  const uint64_t each = (static_cast<uint64_t>(totalMiB) << 20) / streams;
  const auto begin = Clock::now();
  std::vector<std::thread> devices;
  for (size_t i = 0; i < streams; ++i) devices.emplace_back([=] { deviceTransfer(port, upload, each); });
  for (auto& d : devices) d.join();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

bool waitForPort(int port, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Measured {
  std::string test;
  size_t streams, mib;
  double seconds, cpu;
};

// Peak resident memory (VmHWM) of a process, KiB.
long peakRssKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void report(const std::string& candidate, const Measured& m) {
  const double mbps = static_cast<double>(m.mib) * 1048576.0 / 1e6 / m.seconds;
  const double perGiB = m.cpu / (static_cast<double>(m.mib) / 1024.0);
  std::printf("RESULT %s %s %zu %zu %.3f %.1f %.3f %.3f\n", candidate.c_str(), m.test.c_str(), m.streams,
              m.mib, m.seconds, mbps, m.cpu, perGiB);
  std::fflush(stdout);
}

// The four measurements, with `cpu()` read before and after each.
void measureAll(const std::string& candidate, const Settings& s, const std::function<double()>& cpu) {
  const size_t multi = s.multiMiB ? s.multiMiB : s.singleMiB;
  struct Plan {
    const char* test;
    bool upload;
    size_t streams, mib;
  };
  const Plan plans[] = {{"upload", true, 1, s.singleMiB},
                        {"download", false, 1, s.singleMiB},
                        {"upload", true, s.streams, multi},
                        {"download", false, s.streams, multi}};
  for (const auto& p : plans) {
    const double before = cpu();
    const double seconds = runTransfers(s.remotePort, p.upload, p.streams, p.mib);
    const double after = cpu();
    report(candidate, {p.test, p.streams, p.mib, seconds, after - before});
  }
}

template <typename Candidate>
int runInProcess(const std::string& name, const Settings& s) {
  asio::io_context io;
  ssl::context ctx = makeTlsContext(s);
  auto tls = dial<typename Candidate::Tls>(io, ctx, s);
  Candidate candidate(io, *tls, s);
  std::promise<std::string> ready;
  candidate.start([&](std::string negotiated) { ready.set_value(std::move(negotiated)); });
  std::thread loop([&] {
    ::pthread_setname_np(::pthread_self(), "ssh-loop");  // profiles: perf report --comm ssh-loop
    io.run();
  });
  auto readyFuture = ready.get_future();
  if (readyFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    die("no remote forward in 20 s");
  std::printf("NEGOTIATED %s %s\n", name.c_str(), readyFuture.get().c_str());
  std::fflush(stdout);
  if (env("BENCH_AUTH_ONLY") == "1") std::_Exit(0);
  // The loop thread's own CPU time, read on the loop thread.
  auto cpu = [&] {
    std::promise<double> p;
    asio::post(io, [&] { p.set_value(threadCpuSeconds()); });
    return p.get_future().get();
  };
  if (s.roundTrips > 0) {
    std::vector<int> idle;
    for (size_t i = 0; i < s.idle; ++i) {
      const int fd = connectLoopback(s.remotePort);
      if (fd < 0) die("idle connection " + std::to_string(i));
      idle.push_back(fd);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (servedChannels < s.idle && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (servedChannels < s.idle) die("only " + std::to_string(servedChannels) + " idle channels came");
    const double before = cpu();
    const double seconds = devicePingPong(s.remotePort, s.roundTrips);
    const double used = cpu() - before;
    const auto trips = static_cast<double>(s.roundTrips);
    std::printf("ROUNDTRIP %s idle %zu trips %zu seconds %.3f us_per_trip %.1f cpu_us_per_trip %.1f\n",
                name.c_str(), s.idle, s.roundTrips, seconds, seconds / trips * 1e6, used / trips * 1e6);
    std::printf("PEAK_RSS %s %ld KiB\n", name.c_str(), peakRssKiB("self"));
    std::fflush(stdout);
    std::_Exit(0);
  }
  measureAll(name, s, cpu);
  // The device threads' buffers are in this figure too (16 x 256 KiB).
  std::printf("PEAK_RSS %s %ld KiB\n", name.c_str(), peakRssKiB("self"));
  std::fflush(stdout);
  std::_Exit(0);  // the bench ends here; no orderly SSH goodbye is measured
}

// ---------------------------------------------------------------------------------------------
// Reference: stunnel in client mode + OpenSSH `ssh -N -R`, forwarding to a local TCP server here.
class LocalServer {
 public:
  LocalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || ::listen(fd_, 256) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len))
      die("local server");
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  static void serve(int c) {
    std::vector<char> buf(256 * 1024);
    Job job;
    while (!job.started()) {
      const ssize_t n = ::recv(c, buf.data(), 9, 0);
      if (n <= 0) return (void)::close(c);
      job.received(buf.data(), static_cast<size_t>(n));
    }
    if (job.upload()) {
      while (!job.uploadDone()) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        job.received(buf.data(), static_cast<size_t>(n));
      }
    } else {
      while (job.toSend() > 0) {
        const ssize_t n = ::send(c, buf.data(), std::min(buf.size(), job.toSend()), MSG_NOSIGNAL);
        if (n <= 0) break;
        job.sent(static_cast<size_t>(n));
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
};

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int runReference(const Settings& s) {
  LocalServer local;
  const int stunnelPort = freePort();
  const std::string conf = s.workDir + "/stunnel-client.conf";
  std::ofstream(conf) << "foreground = yes\npid =\ndebug = 3\n[client]\nclient = yes\n"
                      << "accept = 127.0.0.1:" << stunnelPort << "\nconnect = 127.0.0.1:" << s.tlsPort << "\n"
                      << "cert = " << s.certFile << "\nkey = " << s.keyFile << "\nCAfile = " << s.caFile
                      << "\nverifyChain = yes\nsslVersionMin = TLSv1.2\n";
  const pid_t stunnel =
      spawn({env("BENCH_STUNNEL", "/usr/bin/stunnel4"), conf}, s.workDir + "/stunnel-client.log");
  if (!waitForPort(stunnelPort, std::chrono::seconds(10))) die("stunnel client did not start");
  const std::string ciphers = s.ciphers.empty() ? "aes128-gcm@openssh.com" : s.ciphers;
  std::vector<std::string> argv = {
      "/usr/bin/ssh",
      "-N",
      "-F",
      "/dev/null",
      "-o",
      "BatchMode=yes",
      "-o",
      "StrictHostKeyChecking=no",
      "-o",
      "UserKnownHostsFile=/dev/null",
      "-o",
      "ExitOnForwardFailure=yes",
      "-o",
      "LogLevel=ERROR",
      "-c",
      ciphers,
      "-i",
      s.sshKeyFile,
      "-p",
      std::to_string(stunnelPort),
      "-R",
      "127.0.0.1:" + std::to_string(s.remotePort) + ":127.0.0.1:" + std::to_string(local.port()),
      s.user + "@127.0.0.1"};
  if (!s.macs.empty()) argv.insert(argv.end() - 1, {"-m", s.macs});
  const pid_t ssh = spawn(argv, s.workDir + "/ssh-client.log");
  if (!waitForPort(s.remotePort, std::chrono::seconds(20))) die("ssh -R did not come up");
  std::printf("NEGOTIATED openssh cipher=%s (OpenSSH client, stunnel client)\n", ciphers.c_str());
  std::fflush(stdout);  // die() ends the process without flushing
  auto cpu = [&] { return processCpuSeconds(ssh) + processCpuSeconds(stunnel); };
  measureAll("openssh", s, cpu);
  std::printf("PEAK_RSS openssh %ld KiB (ssh %ld + stunnel %ld)\n",
              peakRssKiB(std::to_string(ssh)) + peakRssKiB(std::to_string(stunnel)),
              peakRssKiB(std::to_string(ssh)), peakRssKiB(std::to_string(stunnel)));
  std::fflush(stdout);
  for (pid_t pid : {ssh, stunnel}) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string candidate = argc > 1 ? argv[1] : "";
  if (candidate == "--candidates") {  // what this build can run (libssh2 only where it is installed)
    std::printf("openssh libssh adapter adapter-asio-tls session session-own-tls%s\n",
                DAROROD_BENCH_LIBSSH2 ? " libssh2" : "");
    return 0;
  }
  Settings s;
  if (s.tlsPort == 0 || s.remotePort == 0)
    die("BENCH_TLS_PORT and BENCH_REMOTE_PORT are required (see the .sh)");
  if (candidate == "libssh") return runInProcess<LibsshCandidate>(candidate, s);
#if DAROROD_BENCH_LIBSSH2
  if (candidate == "libssh2") return runInProcess<Libssh2Candidate>(candidate, s);
#endif
  if (candidate == "session") return runInProcess<SessionCandidate<TlsStream>>(candidate, s);
  if (candidate == "session-own-tls") return runInProcess<SessionCandidate<netio::TlsSocket>>(candidate, s);
  if (candidate == "adapter") return runInProcess<AdapterCandidate<netio::TlsSocket>>(candidate, s);
  if (candidate == "adapter-asio-tls") return runInProcess<AdapterCandidate<TlsStream>>(candidate, s);
  if (candidate == "openssh") return runReference(s);
  die("usage: ssh_inproc_bench libssh|libssh2|adapter|adapter-asio-tls|session|session-own-tls|openssh");
}
