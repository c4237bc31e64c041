#include "ostrellogging/logger.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ostrellogging {

Logger::Logger(std::string module)
    : module_(std::move(module)),
      // Until InitLogger runs, records go to standard output in the console format.
      backends_(
          std::make_shared<const std::vector<std::shared_ptr<Backend>>>(std::vector<std::shared_ptr<Backend>>{
              std::make_shared<FdBackend>(STDOUT_FILENO, false, LineFormat::Console)})) {}

void Logger::setBackends(std::vector<std::shared_ptr<Backend>> backends) {
  auto next = std::make_shared<const std::vector<std::shared_ptr<Backend>>>(std::move(backends));
  std::lock_guard lock(backendsMutex_);
  backends_ = std::move(next);
}

void Logger::write(Level level, std::string message, Fields fields) {
  std::shared_ptr<const std::vector<std::shared_ptr<Backend>>> backends;
  {
    std::lock_guard lock(backendsMutex_);
    backends = backends_;
  }
  std::lock_guard order(orderMutex_);
  const Record record{level, ++sequence_, std::chrono::system_clock::now(), std::move(message),
                      std::move(fields)};
  for (const auto& backend : *backends) backend->write(record);
}

void Logger::log(Level level, std::string message, Fields fields) {
  // Announce the write before looking at the seal (both sequentially consistent): either this
  // record sees the seal and is dropped, or the fatal line sees it in flight and waits for it.
  writing_.fetch_add(1);
  if (!sealed_.load()) write(level, std::move(message), std::move(fields));
  if (writing_.fetch_sub(1) == 1 && sealed_.load()) writing_.notify_all();
}

namespace {
std::atomic<void (*)(int)> exitHook{nullptr};
std::atomic<std::thread::id> hookThread{};
std::atomic<bool> hookDone{false};

// Runs the hook if no one has yet; if another thread is running it, waits for it to finish
// (bounded: it only logs and unlinks), so its last words are out before whatever follows.
void runExitHook(int status) {
  if (auto hook = exitHook.exchange(nullptr)) {
    hookThread.store(std::this_thread::get_id());
    hook(status);
    hookDone.store(true);
  } else if (hookThread.load() != std::thread::id() && hookThread.load() != std::this_thread::get_id()) {
    for (int i = 0; i < 200 && !hookDone.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

void Logger::writeFatal(std::string message, Fields fields) {
  runExitHook(1);
  if (sealed_.exchange(true)) return;  // another fatal line was first and stays the last
  for (int busy = writing_.load(); busy != 0; busy = writing_.load()) writing_.wait(busy);
  write(Level::Critical, std::move(message), std::move(fields));
}

void Logger::setExitHook(void (*hook)(int status)) {
  exitHook.store(hook);
}

void Logger::exitProcess(int status) {
  runExitHook(status);
  // Other threads may still be running: leave without static destructors pulling state from
  // under them. Our own output is unbuffered; flush stdio for anything else.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ostrellogging
