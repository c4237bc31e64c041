#pragma once
// The client side of an HTTP CONNECT tunnel through a proxy: the request, the answer's head, and
// (for a repeat on the same connection) the answer's body. Failures come back by step, not as
// text, since each caller words them its own way.
#include <cstddef>
#include <string>

#include "netio/connect_response.h"
#include "netio/streams.h"

namespace netio {

// "CONNECT <target> HTTP/1.1" with a Host line, and a Proxy-Authorization line when
// `authorization` is not empty.
std::string connectRequest(const std::string& target, const std::string& authorization);

// "Basic <base64(user:password)>", the Proxy-Authorization value for Basic credentials.
std::string basicAuthorization(const std::string& user, const std::string& password);

struct ConnectReply {
  enum class Failure {
    None,   // `head` holds the answer
    Write,  // the request could not be sent: `ec`
    Read,   // the answer could not be read: `ec` (eof: the proxy closed, after `partial` bytes or none)
    Head,   // the answer's head is malformed: `headError`, `statusLine` as received
  };
  Failure failure = Failure::None;
  boost::system::error_code ec;
  bool partial = false;
  std::string headError;
  std::string statusLine;
  ResponseHead head;
};

// One CONNECT conversation on an open stream to the proxy. The stream must outlive the client.
template <typename Stream>
class ConnectClient {
 public:
  // A head that has not ended within `maxHead` bytes fails as a Read with error::not_found.
  explicit ConnectClient(Stream& stream, std::size_t maxHead = kMaxResponseHeadSize)
      : stream_(stream), maxHead_(maxHead) {}

  // Sends `request` and reads the head of the answer.
  boost::asio::awaitable<ConnectReply> exchange(const std::string& request);
  // Reads past the body of the last answer (`length` from responseBodyLength; -1, unknown, reads
  // nothing): only Read failures, an early end with `partial` set.
  boost::asio::awaitable<ConnectReply> skipBody(long long length);
  // Bytes the proxy sent behind the last head: with a 200, the first bytes of the tunnel.
  std::string& pending() { return buffer_; }

 private:
  boost::asio::awaitable<ConnectReply> readHead();

  Stream& stream_;
  std::size_t maxHead_;
  std::string buffer_;
};

extern template class ConnectClient<TcpStream>;
extern template class ConnectClient<TlsOverTcp>;

}  // namespace netio
