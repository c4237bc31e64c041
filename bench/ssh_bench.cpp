// Throughput of the reverse tunnel against OpenSSH's own `ssh -N -R`, side by side in one run, both
// through the same local sshd: one stream each way, then many concurrent streams each way.
//   ssh_bench [single-stream MiB = 1024] [streams = 64] [MiB per stream = 16]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ssh/tests/test_peers.h"

using namespace reversessh;
using namespace reversessh::testing;
using Clock = std::chrono::steady_clock;

namespace {

// A local endpoint that swallows everything (upload target) or sends `bytes` and closes (download source).
class LocalPeer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
  // addr. The accept thread starts last, once fd_ and port_ are set, because it uses fd_ straight
  // away.
  LocalPeer(bool source, size_t bytes) : source_(source), bytes_(bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 256);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Only the accept thread adds to workers_ while it runs. The destructor touches the vector
        // after joining that thread, so no lock is needed.
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  // The shutdown wakes the accept call that the acceptor thread is blocked in, and its failure
  // ends the loop. The acceptor is joined before the workers, since it could otherwise still
  // append to workers_ during the walk. A worker returns once its client has closed, so clients
  // must be finished by now.
  ~LocalPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }

 private:
  void serve(int c) {
    std::vector<char> buffer(256 * 1024, 'x');
    if (source_) {
      for (size_t sent = 0; sent < bytes_;) {
        // The min trims the last chunk so that exactly bytes_ are sent, and a short send only
        // advances the count. MSG_NOSIGNAL turns a vanished reader into an error return instead of
        // a SIGPIPE that would kill the bench.
        const ssize_t n = ::send(c, buffer.data(), std::min(buffer.size(), bytes_ - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // Wait for the client to close, so no byte is cut off by our own close.
      while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
      }
    } else {
      while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
      }
    }
    ::close(c);
  }
  bool source_;
  size_t bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Uploads `bytes` through the remote port and waits until the far side has closed the stream.
bool upload(int port, size_t bytes) {
  // The half-close after the last byte tells the far side that the upload is over. Reading until
  // the stream ends then keeps the clock running until the data has gone through the tunnel, not
  // just into the local socket buffer.
  const int fd = connectTo(port);
  if (fd < 0) return false;
  std::vector<char> buffer(256 * 1024, 'u');
  for (size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(fd, buffer.data(), std::min(buffer.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
  }
  ::close(fd);
  return true;
}

// Succeeds only when the full count arrived, so a tunnel that cuts the stream short gives false.
// Closing our end afterwards releases the source, which waits in recv for that close.
bool download(int port, size_t bytes) {
  const int fd = connectTo(port);
  if (fd < 0) return false;
  std::vector<char> buffer(256 * 1024);
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == bytes;
}

// Decimal megabytes, not MiB: 1 GiB is 1073.7 MB, so moving it in 2 s gives 536.9.
double megabytesPerSecond(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Runs one blocking transfer per thread and times them as a group, from before the first thread
// starts until the last result is in. Returns -1 if a transfer failed, which the table prints as
// it is.
double measure(int port, size_t streams, size_t bytesEach, bool up) {
  const auto start = Clock::now();
  std::vector<std::future<bool>> runs;
  for (size_t i = 0; i < streams; ++i) {
    // The explicit async policy forces a thread per stream. With the default policy the library
    // may defer the calls, and they would then run one after another inside get().
    runs.push_back(std::async(std::launch::async,
                              [=] { return up ? upload(port, bytesEach) : download(port, bytesEach); }));
  }
  bool ok = true;
  // r.get() stands before ok so that it is evaluated even after a failure, and every transfer is
  // waited for.
  for (auto& r : runs) ok = r.get() && ok;
  if (!ok) return -1;
  return megabytesPerSecond(streams * bytesEach, Clock::now() - start);
}

// A remote forward from one of the two clients, to a sink and to a source.
struct Forwards {
  int toSink = 0;
  int toSource = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t singleMiB = argc > 1 ? std::stoul(argv[1]) : 1024;
  const size_t streams = argc > 2 ? std::stoul(argv[2]) : 64;
  const size_t streamMiB = argc > 3 ? std::stoul(argv[3]) : 16;
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
  const size_t single = singleMiB << 20;
  const size_t each = streamMiB << 20;

  testsupport::TempDir dir;
  // ssh-keygen writes the private key to id and the public one to id.pub. The sshd below is given
  // the public half, and both clients log in with the private half.
  run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("id")});
  Sshd sshd({testsupport::readFile(dir.file("id.pub"))});
  const std::string key = testsupport::readFile(dir.file("id"));

  LocalPeer sink(false, 0);
  // A source's byte count is fixed when it is built, so the single-stream and the many-stream
  // downloads need one each. The sink takes whatever arrives, and one serves both kinds of upload.
  LocalPeer singleSource(true, single);
  LocalPeer streamSource(true, each);

  // Ours: one tunnel per local endpoint, all on the same sshd.
  MaxRetryCount = 0;
  std::vector<std::unique_ptr<TunnelRunner>> ours;
  // Starts a tunnel from a fresh remote port to localPort and returns the remote port once the
  // tunnel is established. The runner is stored in ours, which keeps it alive for the
  // measurements.
  auto ourForward = [&](int localPort) {
    const int remote = testsupport::freePort();
    ours.push_back(
        std::make_unique<TunnelRunner>(makeTunnel(sshd.port(), remote, localPort, PublicKeyFile(key))));
    if (!ours.back()->waitEstablished(1)) {
      std::fprintf(stderr, "tunnel did not come up\n");
      std::exit(1);
    }
    return remote;
  };
  // OpenSSH's client doing the same remote forwards.
  std::vector<std::unique_ptr<testsupport::BackgroundProcess>> theirs;
  // The counterpart of ourForward, with the same local endpoint and sshd. -F /dev/null keeps the
  // user's own ssh configuration out of the comparison, and ExitOnForwardFailure makes ssh quit
  // when the port cannot be forwarded.
  auto theirForward = [&](int localPort) {
    const int remote = testsupport::freePort();
    theirs.push_back(std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/ssh", "-N", "-F", "/dev/null", "-i", dir.file("id"), "-o", "StrictHostKeyChecking=no", "-o",
        "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-p",
        std::to_string(sshd.port()), "-R",
        "127.0.0.1:" + std::to_string(remote) + ":127.0.0.1:" + std::to_string(localPort),
        "root@127.0.0.1"}));
    if (!testsupport::waitForPort(remote)) {
      std::fprintf(stderr, "ssh -R did not come up\n");
      std::exit(1);
    }
    return remote;
  };

  struct Row {
    std::string name;
    int oursPort;
    int theirsPort;
    size_t streams;
    size_t bytes;
    bool up;
  };
  const int ourSink = ourForward(sink.port()), theirSink = theirForward(sink.port());
  const int ourSingle = ourForward(singleSource.port()), theirSingle = theirForward(singleSource.port());
  const int ourStreams = ourForward(streamSource.port()), theirStreams = theirForward(streamSource.port());
  const std::vector<Row> rows = {
      {"1 stream, lab -> local (upload)", ourSink, theirSink, 1, single, true},
      {"1 stream, local -> lab (download)", ourSingle, theirSingle, 1, single, false},
      {std::to_string(streams) + " streams, upload", ourSink, theirSink, streams, each, true},
      {std::to_string(streams) + " streams, download", ourStreams, theirStreams, streams, each, false},
  };
  std::printf("%-36s %12s %12s %8s\n", "case", "ours MB/s", "ssh -R MB/s", "ratio");
  for (const auto& row : rows) {
    // The two clients are measured one after the other, so they do not compete for the CPU or the
    // sshd.
    const double mine = measure(row.oursPort, row.streams, row.bytes, row.up);
    const double openssh = measure(row.theirsPort, row.streams, row.bytes, row.up);
    // A failed OpenSSH run is -1, and the guard prints its ratio as 0.00 instead of dividing by
    // it. With 450 against 300 MB/s the ratio is 1.50.
    std::printf("%-36s %12.1f %12.1f %8.2f\n", row.name.c_str(), mine, openssh,
                openssh > 0 ? mine / openssh : 0.0);
    std::fflush(stdout);
  }
  // The ssh processes go first. Dropping the sshd's connections comes before waitFinished because
  // nothing else here tells our tunnels to end, and the runners are destroyed after that wait.
  theirs.clear();
  sshd.dropConnections();
  for (auto& runner : ours) runner->waitFinished();
  ours.clear();
  return 0;
}
