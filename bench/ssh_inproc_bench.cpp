// SSH layer bake-off: SSH carried in process over a mutual-TLS stream, driven by one Asio loop.
//
//   ssh_inproc_bench CANDIDATE  (session, session-own-tls, openssh; settings in the environment, see
//       Settings below; bench/ssh_inproc_bench.sh sets up the node and runs them)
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
#include "ssh/user_key.h"

// Handed to posix_spawn in spawn() so that stunnel and ssh inherit this process's environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<tcp::socket>;

// A variable that is set but empty counts as unset, so a script can pass BENCH_CIPHERS= and still
// get the fallback.
std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
// Plain decimal numbers only: stoull stops at the first non-digit, so "64k" reads as 64, and it
// throws when there is no leading number.
size_t envSize(const char* name, size_t fallback) {
  const std::string v = env(name);
  return v.empty() ? fallback : std::stoull(v);
}

// _Exit ends the process without running destructors or atexit handlers. That lets the loop thread
// or a device thread call this while the other threads are still busy with shared objects.
// Buffered stdout is not flushed on this path, which is why results are flushed as soon as they
// are printed.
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

// Sums user and system time of the calling thread, so it has to run on the thread being measured;
// runInProcess posts it to the loop for that reason. 1.25 s user and 0.50 s system give 1.75.
double threadCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Returns 0 when the stat file cannot be read or has no closing parenthesis, for example because
// the process is gone.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program name in parentheses, and it may itself contain spaces or a
  // ')'. Splitting after the last ')' keeps the field numbers below right for such names.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after ") " starts at field 3 of the stat line. Fields 14 and 15 are the user and
  // system time in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks become seconds through the system's tick rate: 250 ticks at 100 per second are 2.5 s.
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
  // size_ comes from the header. consumed_ grows towards it for an upload and sent_ for a
  // download.
  uint64_t size_ = 0, consumed_ = 0, sent_ = 0;
};

// One block shared by all channels and built on first use. Since its bytes are all the same, a
// sender can start at data() again after a short write instead of tracking an offset.
const std::vector<char>& sourceBytes() {
  static const std::vector<char> bytes(256 * 1024, 'x');
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The TLS leg: dial with the client certificate, verify the node against its CA.
std::unique_ptr<TlsStream> dialTls(asio::io_context& io, ssl::context& ctx, const Settings& s) {
  // Blocking calls are fine here because the loop thread has not started yet. Failures are thrown
  // as exceptions by Asio, including a node certificate that does not verify.
  auto stream = std::make_unique<TlsStream>(io, ctx);
  tcp::endpoint node(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.tlsPort));
  stream->lowest_layer().connect(node);
  // Turns off Nagle's delay, so small SSH packets such as window updates leave at once.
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
  // This handshake is a coroutine, so it needs a running loop. io.run() returns when the coroutine
  // is done, and restart() clears the stopped state; without it the later run() on the loop thread
  // would return immediately.
  auto done = asio::co_spawn(io, stream->handshake(), asio::use_future);
  io.run();
  io.restart();
  if (const boost::system::error_code ec = done.get()) die("TLS handshake: " + ec.message());
  return stream;
}

// The two dial functions return different types, so the choice has to be made at compile time.
// With if constexpr the branch that does not fit Tls is discarded.
template <typename Tls>
std::unique_ptr<Tls> dial(asio::io_context& io, ssl::context& ctx, const Settings& s) {
  if constexpr (std::is_same_v<Tls, netio::TlsSocket>)
    return dialOwnTls(io, ctx, s);
  else
    return dialTls(io, ctx, s);
}

// Loads the CA, client certificate chain and key from the files in the settings. Asio throws if
// one of them cannot be loaded.
ssl::context makeTlsContext(const Settings& s) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.load_verify_file(s.caFile);
  ctx.use_certificate_chain_file(s.certFile);
  ctx.use_private_key_file(s.keyFile, ssl::context::pem);
  // Makes the handshake fail when the node's certificate does not chain to the CA loaded above.
  // OpenSSL clients do not check this by default.
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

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

  // The client's own TLS socket is taken as the launcher gives it, shared (here without an owner:
  // the bench keeps it); Asio's TLS stream is moved in.
  auto nodeStream() {
    if constexpr (std::is_same_v<Tls, netio::TlsSocket>)
      return std::shared_ptr<netio::TlsSocket>(std::shared_ptr<void>(), &tls_);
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
  // Returns a connected descriptor owned by the caller, or -1 on a failed connection. waitForPort
  // treats -1 as not ready yet, deviceTransfer as fatal.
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
  // The total is divided evenly, so streams must be at least 1. 1024 MiB over 16 streams is 64 MiB
  // each; a remainder of a few bytes is dropped when the division is not exact.
  const uint64_t each = (static_cast<uint64_t>(totalMiB) << 20) / streams;
  // The time includes starting the threads, connecting and closing, up to the end of the slowest
  // stream.
  const auto begin = Clock::now();
  std::vector<std::thread> devices;
  for (size_t i = 0; i < streams; ++i) devices.emplace_back([=] { deviceTransfer(port, upload, each); });
  for (auto& d : devices) d.join();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Tries a real connection every 50 ms until one succeeds or the time is up. The successful probe
// is closed without sending a header, so whatever serves the port sees an empty connection.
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

// One finished measurement: mib is the total over all streams, seconds is wall time, and cpu is
// the CPU time used between start and end.
struct Measured {
  std::string test;
  size_t streams, mib;
  double seconds, cpu;
};

// Peak resident memory (VmHWM) of a process, KiB.
long peakRssKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the 6 characters of the label; stol passes over the blanks and stops at the unit, so
    // "VmHWM:   5120 kB" gives 5120. A process whose status cannot be read yields 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void report(const std::string& candidate, const Measured& m) {
  // Converts MiB to decimal megabytes: 1024 MiB in 2 s is 536.9 MB/s. If that took 1.5 s of CPU,
  // the cost per GiB is 1.5.
  const double mbps = static_cast<double>(m.mib) * 1048576.0 / 1e6 / m.seconds;
  const double perGiB = m.cpu / (static_cast<double>(m.mib) / 1024.0);
  std::printf("RESULT %s %s %zu %zu %.3f %.1f %.3f %.3f\n", candidate.c_str(), m.test.c_str(), m.streams,
              m.mib, m.seconds, mbps, m.cpu, perGiB);
  std::fflush(stdout);
}

// The four measurements, with `cpu()` read before and after each.
void measureAll(const std::string& candidate, const Settings& s, const std::function<double()>& cpu) {
  // Without a total of their own, the concurrent runs move as much data as the single-stream runs,
  // so their figures compare directly.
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
    // The cpu callback returns a running total, so a difference of two readings isolates one
    // measurement. The plans run one after another, which keeps their CPU time apart.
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
  // Binds to a port chosen by the kernel and serves connections from detached threads. The accept
  // thread uses this, so the object has to exist until the process ends; runReference leaves
  // through _Exit without destroying it.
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
      // Asks for at most 9 bytes until the header is complete. If 5 arrive and then 9, Job takes 4
      // for the header and counts the other 5 as payload, so nothing is lost.
      const ssize_t n = ::recv(c, buf.data(), 9, 0);
      // Also the normal end for the probe of waitForPort, which connects and closes without a
      // header.
      if (n <= 0) return (void)::close(c);
      job.received(buf.data(), static_cast<size_t>(n));
    }
    if (job.upload()) {
      // Stops by count and then closes. That close travels back through the tunnel and ends the
      // device's wait.
      while (!job.uploadDone()) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        job.received(buf.data(), static_cast<size_t>(n));
      }
    } else {
      // The content does not matter, as the device checks just the number of bytes.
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

// Starts a program with no input and with its output and errors appended to one log file.
// posix_spawn does no PATH search, so argv[0] must be a path to the program. The caller gets the
// pid and has to reap the process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 1 already points to the log when
  // it is copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. The array has to end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Lets the kernel choose a port and closes the socket again, so that the program started next can
// bind the number itself.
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
  if (candidate == "--candidates") {  // what this build can run
    std::printf("openssh session session-own-tls\n");
    return 0;
  }
  Settings s;
  if (s.tlsPort == 0 || s.remotePort == 0)
    die("BENCH_TLS_PORT and BENCH_REMOTE_PORT are required (see the .sh)");
  if (candidate == "session") return runInProcess<SessionCandidate<TlsStream>>(candidate, s);
  if (candidate == "session-own-tls") return runInProcess<SessionCandidate<netio::TlsSocket>>(candidate, s);
  if (candidate == "openssh") return runReference(s);
  die("usage: ssh_inproc_bench session|session-own-tls|openssh");
}
