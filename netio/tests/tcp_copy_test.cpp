// The relay's copy between TCP sockets: a block the destination could not take at once is held
// only until it is out, so an idle connection holds no buffer, however slow its destination once was.
#include "netio/tcp_copy.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace netio {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the process's heap holds allocated, large (mapped) blocks included.
std::size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(TcpCopy, ABlockThatWaitedForTheDestinationIsNotKeptAfterwards) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#endif
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto connected = [&] {
    tcp::socket near(io), far(io);
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
    return std::pair{std::move(near), std::move(far)};
  };
  // The test writes into `in` and reads from `out` with blocking calls on its own thread; the
  // copy moves src to dst on the loop's thread. dst's buffers are small, so it fills at once.
  auto [in, src] = connected();
  auto [dst, out] = connected();
  dst.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  out.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  bool ended = false;
  asio::co_spawn(io, copyWithoutBuffer(src, dst),
                 [&](std::exception_ptr, boost::system::error_code) { ended = true; });
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  constexpr std::size_t kBytes = 4 << 20;
  std::vector<char> sent(kBytes, 'x');
  std::vector<char> got(kBytes);
  // One byte through first: the copy's own per-thread block exists before the measure.
  asio::write(in, asio::buffer(sent.data(), 1));
  asio::read(out, asio::buffer(got.data(), 1));
  std::this_thread::sleep_for(100ms);
  const std::size_t before = heapInUse();

  std::thread writer([&] { asio::write(in, asio::buffer(sent)); });
  // The destination is not read for a while: the copy holds what it could not hand on.
  std::this_thread::sleep_for(300ms);
  asio::read(out, asio::buffer(got));
  writer.join();
  std::this_thread::sleep_for(100ms);
  const std::size_t after = heapInUse();
  EXPECT_EQ(got, sent);
  EXPECT_LT(after, before + 64 * 1024) << "heap in use before " << before << ", after " << after;

  boost::system::error_code ignored;
  in.shutdown(tcp::socket::shutdown_send, ignored);
  work.reset();
  loop.join();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace netio
