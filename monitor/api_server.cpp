// The monitoring API's I/O: accept, read one request at a time, answer, keep the connection while
// the client wants it and uses it. The only translation unit of the package that includes Beast.
#include "monitor/api_server.h"

#include "netio/asio.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>

#include "api_connections.h"
#include "api_routes.h"
#include "common/strings.h"
#include "netio/io_pool.h"
#include "netio/server.h"

namespace monitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

namespace {
// A monitoring client sends a small request in one go and asks again seconds later at the most; a
// slow, silent or idle keep-alive connection must not hold a place. The whole of each request,
// the first included, must arrive within the idle limit.
constexpr auto kIdleLimit = std::chrono::seconds(5);
// An answer the client does not read.
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr std::uint32_t kHeadLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024;
// Connections held at once: one more closes the least recently active (api_connections.h).
constexpr std::size_t kMaxConnections = 64;
// Beyond that the accept loop closes new connections at once, while the ones pushed out are still
// on their way out: a flood of connects cannot use up descriptors.
constexpr int kMaxOpenSockets = 2 * kMaxConnections;

// One client connection: requests in a keep-alive loop, each answered from `session`.
asio::awaitable<void> serveClient(std::shared_ptr<const Session> session,
                                  std::shared_ptr<const BearerCheck> token,
                                  std::shared_ptr<ApiConnections> table, asio::ip::tcp::socket socket) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  // Closed on its own strand, which cancels the read it waits in.
  auto added = table->add([weak = std::weak_ptr<beast::tcp_stream>(stream)] {
    if (auto s = weak.lock()) asio::post(s->get_executor(), [s] { s->close(); });
  });
  if (added.evicted) added.evicted();
  struct Registered {
    ApiConnections& table;
    std::uint64_t id;
    ~Registered() { table.remove(id); }
  } registered{*table, added.id};

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kBodyLimit);
    error_code ec;
    stream->expires_after(kIdleLimit);
    co_await http::async_read(*stream, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) break;
    table->touch(added.id);
    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const auto authorization = req[http::field::authorization];
    ApiAnswer answer =
        answerApiRequest(*session, std::string_view(req.method_string().data(), req.method_string().size()),
                         std::string_view(req.target().data(), req.target().size()), token.get(),
                         std::string_view(authorization.data(), authorization.size()));
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, answer.contentType);
    res.set(http::field::cache_control, "no-store");
    if (answer.allowHeader) res.set(http::field::allow, "GET, HEAD");
    if (answer.bearerChallenge) res.set(http::field::www_authenticate, "Bearer");
    res.keep_alive(req.keep_alive());
    res.content_length(answer.body.size());
    if (!head) res.body() = std::move(answer.body);
    http::response_serializer<http::string_body> sr{res};
    stream->expires_after(kWriteLimit);
    if (head) {
      co_await http::async_write_header(*stream, sr, redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_write(*stream, sr, redirect_error(use_awaitable, ec));
    }
    if (ec || !res.keep_alive()) break;
    table->touch(added.id);
  }
  error_code ignored;
  stream->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream->socket().close(ignored);
}

netio::ServerOptions serverOptions() {
  netio::ServerOptions options;
  options.noDelay = false;
  options.maxConnections = kMaxOpenSockets;
  return options;
}

}  // namespace

struct ApiServer::Impl {
  Impl(std::shared_ptr<const Session> session, std::shared_ptr<const BearerCheck> token)
      : server(
            [session, token,
             table = std::make_shared<ApiConnections>(kMaxConnections)](asio::ip::tcp::socket socket) {
              return serveClient(session, token, table, std::move(socket));
            },
            // The API port is one of ours like every server's: the local proxies never dial it.
            serverOptions()) {}
  netio::Server server;
};

common::Result<std::shared_ptr<ApiServer>> ApiServer::start(std::shared_ptr<const Session> session,
                                                            const std::string& hostPort,
                                                            std::shared_ptr<const BearerCheck> token) {
  auto split = common::splitHostPort(hostPort);
  if (!split) return common::errorf("invalid API address \"{}\": {}", hostPort, split.error().message());
  auto port = common::parsePort(split->port);
  if (!port) return common::errorf("invalid API address \"{}\": bad port", hostPort);
  std::string host = split->host;
  if (host.empty()) return common::errorf("invalid API address \"{}\": missing host", hostPort);
  // A name ("localhost") binds its first address, the one clients of that name try first.
  error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(netio::ioContext());
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty())
      return common::errorf("invalid API address \"{}\": cannot resolve {}", hostPort, host);
    host = results.begin()->endpoint().address().to_string();
  }
  auto impl = std::make_shared<Impl>(std::move(session), std::move(token));
  if (auto err = impl->server.listen(host, *port)) return err;
  return std::shared_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ApiServer::ApiServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() = default;

std::string ApiServer::address() const {
  auto endpoint = impl_->server.localEndpoint();
  if (endpoint.port() == 0) return {};
  return common::joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

void ApiServer::close() {
  impl_->server.close();
}

}  // namespace monitor
