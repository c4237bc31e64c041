#include "monitor/termination.h"

#include "netio/asio.h"

#include <atomic>
#include <csignal>
#include <memory>

#include "netio/io_pool.h"

namespace monitor {
namespace {

struct Handling {
  std::function<void(int)> lastWords;
  Drain drain;
  // The drain's end and a second signal may come at once, on two threads of the loop.
  std::atomic<bool> ending{false};
};

void endAs(Handling& handling, int signal, bool cutShort = false) {
  if (handling.ending.exchange(true)) return;
  if (cutShort && handling.drain.cutShort) handling.drain.cutShort();
  handling.lastWords(signal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void onTerminationSignal(std::function<void(int signal)> lastWords, Drain drain) {
  // Never destroyed: the handling stays for the life of the process.
  static boost::asio::signal_set* const signals = [] {
    auto set = std::make_unique<boost::asio::signal_set>(netio::ioContext(), SIGTERM, SIGINT);
    return set.release();
  }();
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto handling = std::make_shared<Handling>();
  handling->lastWords = std::move(lastWords);
  handling->drain = std::move(drain);
  signals->async_wait([handling](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (!handling->drain.start) return endAs(*handling, signal);
    signals->async_wait([handling](const boost::system::error_code& failed, int second) {
      if (!failed) endAs(*handling, second, true);
    });
    handling->drain.start([handling, signal] { endAs(*handling, signal); });
  });
}

}  // namespace monitor
