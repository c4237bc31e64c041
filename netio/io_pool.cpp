#include "netio/io_pool.h"

#include "netio/loop_strand.h"

#include <memory>
#include <thread>

namespace netio {
namespace {

// Two threads, whatever the machine. One per core would put 16 or more loop threads in a session
// on a large laptop or build host, more than a small client should hold, and every thread more on
// the one io_context makes the handlers it posts wake a sleeping thread and move the connection's
// state from core to core. A channel runs on two strands (its node link's TLS, and the SSH
// transport with the forwarded connections), so two threads let both halves run at once.
constexpr unsigned kLoopThreads = 2;

class IoPool {
 public:
  IoPool() : work_(boost::asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < kLoopThreads; ++i) {
      // Detached: the pool lives as long as the process and is never joined.
      std::thread([this] {
        for (;;) {
          try {
            context_.run();
            return;
          } catch (...) {
            // A handler that throws must not take the loop down with it.
          }
        }
      }).detach();
    }
  }
  boost::asio::io_context& context() { return context_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

}  // namespace

boost::asio::io_context& ioContext() {
  // Never destroyed: detached threads run in it until the process exits.
  static IoPool* const pool = std::make_unique<IoPool>().release();
  return pool->context();
}

boost::asio::any_io_executor makeStrand(const boost::asio::any_io_executor& loop) {
  if (const auto* ex = loop.target<boost::asio::io_context::executor_type>()) return LoopStrand(*ex);
  return boost::asio::make_strand(loop);
}

}  // namespace netio
