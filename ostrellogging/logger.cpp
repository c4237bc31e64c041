#include "ostrellogging/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace ostrellogging {

Logger::Logger(std::string module)
    : module_(std::move(module)),
      // Until InitLogger runs, records go to standard output in the console format.
      backends_(std::make_shared<const std::vector<std::shared_ptr<Backend>>>(
          std::vector<std::shared_ptr<Backend>>{std::make_shared<FdBackend>(STDOUT_FILENO, false,
                                                                            LineFormat::Console)})) {}

void Logger::setBackends(std::vector<std::shared_ptr<Backend>> backends) {
  auto next = std::make_shared<const std::vector<std::shared_ptr<Backend>>>(std::move(backends));
  std::lock_guard lock(backendsMutex_);
  backends_ = std::move(next);
}

void Logger::log(Level level, std::string message) {
  Record record{level, sequence_.fetch_add(1, std::memory_order_relaxed) + 1,
                std::chrono::system_clock::now(), std::move(message)};
  std::shared_ptr<const std::vector<std::shared_ptr<Backend>>> backends;
  {
    std::lock_guard lock(backendsMutex_);
    backends = backends_;
  }
  for (const auto& backend : *backends) backend->write(record);
}

namespace {
std::atomic<void (*)(int)> exitHook{nullptr};
std::atomic<std::thread::id> hookThread{};
std::atomic<bool> hookDone{false};
}  // namespace

void Logger::setExitHook(void (*hook)(int status)) {
  exitHook.store(hook);
}

void Logger::exitProcess(int status) {
  if (auto hook = exitHook.exchange(nullptr)) {
    hookThread.store(std::this_thread::get_id());
    hook(status);
    hookDone.store(true);
  } else if (hookThread.load() != std::thread::id() && hookThread.load() != std::this_thread::get_id()) {
    // Another thread is saying the last words: let it finish (bounded, it only logs and unlinks).
    for (int i = 0; i < 200 && !hookDone.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Other threads may still be running: leave without static destructors pulling state from
  // under them. Our own output is unbuffered; flush stdio for anything else.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostrellogging
