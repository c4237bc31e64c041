#include "netio/io_pool.h"

#include <memory>
#include <thread>
#include <vector>

namespace netio {
namespace {

class IoPool {
 public:
  IoPool() : work_(boost::asio::make_work_guard(context_)) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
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

}  // namespace netio
