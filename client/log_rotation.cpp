#include "log_rotation.h"

#include "netio/asio.h"

#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "netio/io_pool.h"
#include "ostrellogging/ostrellogging.h"

namespace client {
namespace {

// A signal handler may do almost nothing: it only tells the event loop, through a pipe, who sent
// the hang-up. Asio's signal_set would do the same but loses the sender, which tells a rotation
// from a terminal that went away.
constexpr char kFromProgram = 'p';
constexpr char kFromKernel = 'k';
int pipeWriteEnd = -1;
struct sigaction before {};

void onHangup(int, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const char sender = info && info->si_code == SI_KERNEL ? kFromKernel : kFromProgram;
  // Non-blocking: when the pipe is full, reopens are pending already.
  ssize_t ignored = ::write(pipeWriteEnd, &sender, 1);
  (void)ignored;
  errno = savedErrno;
}

void reopen() {
  if (common::Error err = ostrellogging::ReopenLogFile())
    ostrellogging::_log.Error("Can't reopen the log file:", err);
  else
    ostrellogging::LogVerboseDebug("Reopened the log file on SIGHUP");
}

void hangUpAsBefore() {
  if (before.sa_handler == SIG_IGN) return;
  std::signal(SIGHUP, SIG_DFL);
  std::raise(SIGHUP);
}

// Never destroyed, like the loop that runs it.
struct Reader {
  explicit Reader(int fd) : pipe(netio::ioContext(), fd) {}
  boost::asio::posix::stream_descriptor pipe;
  std::array<char, 64> senders{};

  void wait() {
    pipe.async_read_some(boost::asio::buffer(senders), [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      bool fromProgram = false, fromKernel = false;
      for (size_t i = 0; i < n; ++i) (senders[i] == kFromKernel ? fromKernel : fromProgram) = true;
      if (fromKernel) hangUpAsBefore();
      // Several hang-ups read at once need one reopen only.
      if (fromProgram) reopen();
      wait();
    });
  }
};

}  // namespace

void reopenLogOnHangup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ostrellogging::_log.Error("Can't reopen the log file on SIGHUP:", common::Error(std::strerror(errno)));
    return;
  }
  pipeWriteEnd = fds[1];
  struct sigaction action {};
  action.sa_sigaction = onHangup;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  // `before` is set before the reader can run; a hang-up meanwhile waits in the pipe.
  sigaction(SIGHUP, &action, &before);
  auto* reader = std::make_unique<Reader>(fds[0]).release();
  reader->wait();
}

}  // namespace client
