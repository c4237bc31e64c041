#include "netio/heap_return.h"

#include <malloc.h>

#include "netio/asio.h"
#include "netio/io_pool.h"

namespace netio {

bool HeapReturn::check() {
  const std::size_t free = ::mallinfo2().fordblks;
  // Freed bytes that were taken again since the last trim lower the mark.
  if (free < freeAfterLastTrim_) freeAfterLastTrim_ = free;
  if (free - freeAfterLastTrim_ <= threshold_) return false;
  trim();
  return true;
}

void HeapReturn::trim() {
  ::malloc_trim(0);
  // Trimmed pages stay in the free lists (only their memory went back), so the mark is what the
  // heaps hold free now.
  freeAfterLastTrim_ = ::mallinfo2().fordblks;
}

std::shared_ptr<void> returnHeapPeriodically(std::chrono::milliseconds period) {
  namespace asio = boost::asio;
  auto handle = std::make_shared<int>(0);
  asio::co_spawn(
      makeStrand(ioContext().get_executor()),
      [](std::weak_ptr<int> alive, std::chrono::milliseconds every) -> asio::awaitable<void> {
        HeapReturn heap;
        heap.trim();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!alive.expired()) {
          timer.expires_after(every);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!alive.expired()) heap.check();
        }
      }(handle, period),
      asio::detached);
  return handle;
}

}  // namespace netio
