#include "curl_connect.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/strings.h"
#include "curlutil/curl.h"
#include "curlutil/proxy_auth.h"

namespace nodedial {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Result;

namespace {

// libcurl's exchange blocks, so it runs here and never on the event loop. A few threads in all,
// shared by every dial: a dial waits its turn but its deadline still counts from its start.
asio::thread_pool& exchangePool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace

Result<netUtils::UniqueFd> openCurlTunnel(const CurlConnectRequest& request, const std::string& address,
                                          std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const bool limited = deadline != steady_clock::time_point::max();
  const auto remaining =
      limited ? duration_cast<milliseconds>(deadline - steady_clock::now()) : milliseconds(0);
  if (limited && remaining.count() <= 0) return timeoutError();
  auto easy = curlutil::newEasy();
  if (!easy) return Error("http_tunnel: cannot create an HTTP handle");
  CURL* h = easy.get();
  const std::string target = "http://" + address;
  const std::string proxy = "http://" + common::joinHostPort(request.proxy.host, request.proxy.port);
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // the outgoing proxy is used for every node
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // The same keep-alive as every other dialed connection (see TcpDialer).
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kTcpKeepAliveSeconds));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kTcpKeepAliveSeconds));
  curlutil::setProxyAuth(h, request.auth, request.username, request.password);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT) return timeoutError();
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &code);
    if (code == 407) return common::errorf("http_tunnel: {} (407)", curlutil::proxyRefusalHint(request.auth));
    if (code != 0 && code != 200) return common::errorf("http_tunnel: failed proxying {}", code);
    return common::errorf("http_tunnel: failed dialing to proxy: {}",
                          errorText[0] ? errorText : curl_easy_strerror(rc));
  }
  curl_socket_t active = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK || active == CURL_SOCKET_BAD) {
    return Error("http_tunnel: the proxy's tunnel has no socket");
  }
  // libcurl closes its socket with the handle; the tunnel lives on in a descriptor of our own.
  netUtils::UniqueFd own(::fcntl(active, F_DUPFD_CLOEXEC, 0));
  if (!own) return common::errorf("http_tunnel: dup: {}", std::strerror(errno));
  return own;
}

namespace {

// A coroutine of its own, parameters by value: a capturing lambda would not outlive its frame.
asio::awaitable<std::optional<Result<netUtils::UniqueFd>>> exchangeOffLoop(
    CurlConnectRequest request, std::string address, std::chrono::steady_clock::time_point deadline) {
  co_return openCurlTunnel(request, address, deadline);
}

}  // namespace

asio::awaitable<Error> CurlConnectDialer::Dial(tcp::socket& socket, tcp::resolver&, const std::string&,
                                               const std::string& address) {
  // A zero limit leaves the dial unlimited, as for the other dialers.
  const auto deadline = limit_.count() == 0 ? std::chrono::steady_clock::time_point::max()
                                            : std::chrono::steady_clock::now() + limit_;
  // Optional only because co_spawn needs a default value; it always comes back set.
  std::optional<Result<netUtils::UniqueFd>> outcome = co_await asio::co_spawn(
      exchangePool().get_executor(), exchangeOffLoop(request_, address, deadline), asio::use_awaitable);
  if (!outcome) co_return Error("http_tunnel: the proxy exchange did not finish");
  auto& tunnel = *outcome;
  if (!tunnel) co_return tunnel.error();
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(tunnel->get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    co_return common::errorf("http_tunnel: getsockname: {}", std::strerror(errno));
  }
  const tcp protocol = local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  boost::system::error_code ec;
  socket.assign(protocol, tunnel->get(), ec);
  if (ec) co_return common::errorf("http_tunnel: {}", ec.message());
  (void)tunnel->release();  // the socket owns it now
  co_return Error{};
}

}  // namespace nodedial
