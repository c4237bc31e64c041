#pragma once
// Gives the heap's free pages back to the system once a burst of connections is over.
//
// glibc returns memory on its own only from the top of a heap. Thousands of connections opened at
// once leave their freed buffers spread over the heaps of the loop's threads, so the process would
// keep the burst's RSS for the rest of its life. malloc_trim also releases the whole free pages
// inside the heaps; as it walks every heap, it runs only when the free bytes have grown by a
// threshold since it last ran, so a steady load never pays for it.
#include <chrono>
#include <cstddef>
#include <memory>

namespace netio {

class HeapReturn {
 public:
  explicit HeapReturn(std::size_t threshold = std::size_t{4} << 20) : threshold_(threshold) {}

  // Looks at the heaps once. Trims, and returns true, when their free bytes grew by more than the
  // threshold since the last trim.
  bool check();
  // Trims now, whatever the heaps hold free.
  void trim();

 private:
  std::size_t threshold_;
  std::size_t freeAfterLastTrim_ = 0;
};

// Trims right away, for what start-up left behind (the session's answer, the handshakes), then
// runs HeapReturn::check on the event loop every `period`, until the returned handle is dropped.
std::shared_ptr<void> returnHeapPeriodically(std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace netio
