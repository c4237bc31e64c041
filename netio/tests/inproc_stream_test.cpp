// What an in-process stream hands its source per write: the pieces of one HTTP answer must leave
// together, or the node's sshd holds the second piece for a delayed acknowledgement (40 ms a request).
#include "netio/inproc_stream.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <string>
#include <utility>
#include <vector>

#include "recording_end.h"

namespace netio {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::vector<std::string> writesOf(const std::string& body) {
  asio::io_context io;
  std::vector<std::string> writes;
  InprocStream stream(std::make_unique<RecordingEnd>(writes), io.get_executor());
  http::response<http::string_body> res{http::status::ok, 11};
  res.body() = body;
  res.prepare_payload();
  boost::system::error_code result = asio::error::would_block;
  http::async_write(stream, res, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  io.run();
  EXPECT_FALSE(result) << result.message();
  return writes;
}

TEST(InprocStream, PiecesOfOneWriteLeaveTogetherUpToAPacket) {
  const auto small = writesOf(std::string(1024, 'x'));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_NE(small[0].find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(small[0].substr(small[0].size() - 1024), std::string(1024, 'x'));

  // A body beyond one packet is still written whole, in more than one write.
  const auto large = writesOf(std::string(100 * 1024, 'y'));
  ASSERT_GT(large.size(), 1u);
  std::string joined;
  for (const auto& w : large) joined += w;
  EXPECT_EQ(joined.substr(joined.size() - 100 * 1024), std::string(100 * 1024, 'y'));
}

// Answers of every size one after another on one stream: the joined ones share the stream's kept
// buffer, and none may carry bytes of the one before.
TEST(InprocStream, AnswersOneAfterAnotherEachLeaveWhole) {
  asio::io_context io;
  std::vector<std::string> writes;
  InprocStream stream(std::make_unique<RecordingEnd>(writes), io.get_executor());
  const std::vector<std::pair<char, std::size_t>> bodies = {
      {'a', 1024}, {'b', 10}, {'c', 3000}, {'d', 10000}, {'e', 100}, {'f', 40000}, {'g', 1}};
  for (const auto& [fill, size] : bodies) {
    SCOPED_TRACE(std::string(1, fill));
    const std::size_t before = writes.size();
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = std::string(size, fill);
    res.prepare_payload();
    boost::system::error_code result = asio::error::would_block;
    http::async_write(stream, res, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    io.restart();
    io.run();
    ASSERT_FALSE(result) << result.message();
    std::string sent;
    for (std::size_t i = before; i < writes.size(); ++i) sent += writes[i];
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    EXPECT_EQ(sent, head + std::string(size, fill));
  }
}

}  // namespace
}  // namespace netio
