#include "drain.h"

#include "netio/asio.h"

#include <memory>

#include "client/config.h"
#include "netio/io_pool.h"

namespace client {
namespace {

namespace asio = boost::asio;

// The connection counts are atomics that the channels change without telling anyone: looked at this
// often, the drain ends at most this late after the last connection.
constexpr std::chrono::milliseconds kLookInterval{100};

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  Drain(std::chrono::milliseconds limit, DrainSteps steps, std::function<void()> finished)
      : strand_(netio::makeStrand(netio::ioContext().get_executor())),
        timer_(strand_),
        limit_(limit),
        deadline_(std::chrono::steady_clock::now() + limit),
        steps_(std::move(steps)),
        finished_(std::move(finished)) {}

  void start() {
    const uint64_t open = steps_.openConnections();
    _log->Noticef(
        "Draining the session for up to {} s (the nodes send no new connections), open connections: {}",
        seconds(limit_), open);
    asio::post(strand_, [self = shared_from_this()] {
      self->steps_.cancelForwards([self] {
        asio::post(self->strand_, [self] {
          self->cancelled_ = true;
          self->look();
        });
      });
      self->look();
    });
  }

 private:
  static long long seconds(std::chrono::milliseconds d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }

  void look() {
    if (done_) return;
    const uint64_t open = steps_.openConnections();
    if (cancelled_ && open == 0) {
      _log->Notice("Drain done: no connection is open");
      return finish();
    }
    if (std::chrono::steady_clock::now() >= deadline_) {
      _log->Noticef("Drain timed out after {} s, open connections: {}", seconds(limit_), open);
      return finish();
    }
    timer_.expires_after(std::min<std::chrono::steady_clock::duration>(
        kLookInterval, deadline_ - std::chrono::steady_clock::now()));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->look();
    });
  }

  void finish() {
    done_ = true;
    timer_.cancel();
    finished_();
  }

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  const std::chrono::milliseconds limit_;
  const std::chrono::steady_clock::time_point deadline_;
  DrainSteps steps_;
  std::function<void()> finished_;
  bool cancelled_ = false;
  bool done_ = false;
};

}  // namespace

void startDrain(std::chrono::milliseconds limit, DrainSteps steps, std::function<void()> finished) {
  std::make_shared<Drain>(limit, std::move(steps), std::move(finished))->start();
}

void drainCutShort(uint64_t openConnections) {
  _log->Noticef("Drain cut short by a second signal, open connections: {}", openConnections);
}

}  // namespace client
