/*
 * Opens a tunnel through an HTTP proxy: dials the proxy with the base dialer, sends a CONNECT
 * request with Basic credentials and succeeds only on status 200. A 407 that offers Basic is
 * answered by sending the same request once more on the same connection, after skipBody has
 * dropped the refusal's body. One HeadReader serves both exchanges, because a read can bring in
 * bytes past the head; readHead removes just the head and leaves the rest for the next step.
 */
#include "tlstunnel/http_connect.h"

#include <algorithm>
#include <cctype>

#include "common/base64.h"
#include "common/strings.h"
#include "tlstunnel/http_connect_response.h"

namespace tlstunnel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Characters a URL host may carry as they are (RFC 3986 reg-name and IP literals); anything else
// (blanks, "/", "@", "?", "#", control bytes ...) makes the proxy text unusable as a URL.
bool isHostChar(char c) {
  // The cast matters: std::isalnum is undefined for negative values, which a plain char above 127
  // can have.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:%[]").find(c) != std::string_view::npos;
}

// What the proxy sent after a head, and where reading continues.
struct HeadReader {
  std::string buffer;
};

asio::awaitable<common::Result<ResponseHead>> readHead(tcp::socket& socket, HeadReader& reader) {
  std::array<char, 4096> chunk;
  for (;;) {
    // Parsing comes before reading, so a head that is already buffered is returned without waiting
    // on the socket. The whole buffer is parsed again after each read.
    HeadParse parsed = parseResponseHead(reader.buffer);
    if (parsed.state == HeadState::Complete) {
      reader.buffer.erase(0, parsed.head.headLength);
      co_return std::move(parsed.head);
    }
    if (parsed.state == HeadState::Invalid) co_return Error(parsed.error);
    boost::system::error_code ec;
    std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // An end before the first byte is told apart from one in the middle of a head.
    if (ec == asio::error::eof) co_return Error(reader.buffer.empty() ? "EOF" : "unexpected EOF");
    if (ec) co_return Error(ec.message());
    reader.buffer.append(chunk.data(), n);
  }
}

// Drops the body of a response that is answered with a repeat on the same connection.
asio::awaitable<Error> skipBody(tcp::socket& socket, HeadReader& reader, long long length) {
  if (length < 0)
    co_return Error{};  // unknown length: the repeat shows whether the proxy kept the connection
  // With length 10 and 4 bytes buffered, 6 remain to be read; with 25 buffered, 10 are erased and
  // 15 stay for the next readHead.
  std::size_t buffered = std::min<std::size_t>(reader.buffer.size(), static_cast<std::size_t>(length));
  reader.buffer.erase(0, buffered);
  long long remaining = length - static_cast<long long>(buffered);
  std::array<char, 4096> chunk;
  while (remaining > 0) {
    boost::system::error_code ec;
    // Capped at the remaining count, since these bytes are thrown away: a longer read could
    // swallow the start of the next response.
    std::size_t want = std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(remaining));
    std::size_t n = co_await socket.async_read_some(asio::buffer(chunk.data(), want),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return Error("unexpected EOF");
    if (ec) co_return Error(ec.message());
    remaining -= static_cast<long long>(n);
  }
  co_return Error{};
}

bool offersBasic(const ResponseHead& head) {
  auto challenges = head.values("Proxy-Authenticate");
  // The match includes the space before the parameters, as in Basic realm="proxy", and may come
  // after another scheme in the same value.
  return std::any_of(challenges.begin(), challenges.end(),
                     [](const std::string& v) { return common::contains(v, "Basic "); });
}

}  // namespace

std::optional<ProxyUrl> parseProxyUrl(const std::string& host, const std::string& port) {
  // An empty port or host passes these checks, as all_of is true for an empty range.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), isHostChar)) return std::nullopt;
  std::string bare = host;
  // "[::1]" becomes "::1". A bracket left after this step, as in "[::1", makes the host unusable.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.find_first_of("[]") != std::string::npos) return std::nullopt;
  return ProxyUrl{bare, port};
}

std::string connectRequest(const std::string& address, const std::string& username,
                           const std::string& password) {
  std::string request = "CONNECT " + address + " HTTP/1.1\r\n";
  request += "Host: " + address + "\r\n";
  request += "Proxy-Authorization: Basic " + common::base64Encode(username + ":" + password) + "\r\n";
  request += "\r\n";
  return request;
}

asio::awaitable<Error> HttpConnectDialer::Dial(tcp::socket& socket, tcp::resolver& resolver,
                                               const std::string& network, const std::string& address) {
  std::string proxyAddress = common::joinHostPort(proxy_.host, proxy_.port);
  if (Error err = co_await base_->Dial(socket, resolver, network, proxyAddress)) {
    co_return common::errorf("http_tunnel: failed dialing to proxy: {}", err);
  }
  const std::string request = connectRequest(address, username_, password_);
  HeadReader reader;
  // Captures by reference are sound here because Dial awaits each exchange before its locals go
  // away.
  auto exchange = [&]() -> asio::awaitable<common::Result<ResponseHead>> {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::errorf("http_tunnel: failed writing request: {}", ec.message());
    co_return co_await readHead(socket, reader);
  };

  auto response = co_await exchange();
  if (response && response->statusCode == 407) {
    if (!offersBasic(*response)) {
      Error err = common::errorf("http_tunnel: expected '{}' Proxy authentication, got: '{}'", "Basic",
                                 response->value("Proxy-Authenticate"));
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return err;
    }
    // Without this, the next readHead would take leftover body bytes for a status line.
    if (Error err = co_await skipBody(socket, reader, responseBodyLength(*response))) co_return err;
    // Sent once only: a second 407 falls through to the status check below and fails the dial.
    response = co_await exchange();
  }
  if (!response) co_return response.error();
  if (response->statusCode != 200) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return common::errorf("http_tunnel: failed proxying {}: {}", response->statusCode, response->status);
  }
  // The TLS client speaks first, so a proxy that already sent tunnel bytes has broken the stream.
  if (!reader.buffer.empty()) co_return Error("http_tunnel: proxy sent data before the tunnel was used");
  co_return Error{};
}

}  // namespace tlstunnel
