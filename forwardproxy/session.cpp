// One client connection of the forward proxy: HTTP/1.x requests in a keep-alive loop. Plain proxy
// requests are streamed to the server and the answer streamed back (no body is ever held whole);
// a CONNECT hands the connection to the tunnel.
#include <sanitizer/asan_interface.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <tuple>

#include "core.h"
#include "netio/tcp_copy.h"

namespace forwardproxy {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;

// The header fields of one exchange: the request's as the client sent them and as we rewrite them,
// and the answer's. They come from the client connection's ExchangeArena.
using Fields = http::basic_fields<std::pmr::polymorphic_allocator<char>>;
using RequestParser = http::request_parser<http::buffer_body, Fields::allocator_type>;
using ResponseParser = http::response_parser<http::buffer_body, Fields::allocator_type>;

constexpr std::string_view kNotProxyText =
    "This is a proxy server. Does not respond to non-proxy requests.\n";
constexpr size_t kBodyChunk = 64 * 1024;
constexpr size_t kAnswerFirstRead = 4 * 1024;
// The largest head of a request or an answer, as large as squid's: large cookies and bearer
// tokens are common. A larger request head is answered 431.
constexpr uint32_t kHeadLimit = 64 * 1024;
// No limit: bodies are streamed, never held. (Boost 1.74's parser rejects every Content-Length
// when given boost::none, hence the largest value instead.)
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();
// The arena's block that lives with each client connection. An exchange of the bench's 1 KiB GETs
// takes about 0.8 KiB of it, one of a WebDriver client (seven request and eight answer fields)
// about 1.4 KiB. Larger headers go on to the heap in a block or two, still not one allocation per
// field. At 256 connections the blocks add half a MiB to a peak RSS of about 29 MiB that must stay
// under 32.
constexpr size_t kArenaBytes = 2 * 1024;
// A client refused (or answered early) may still be sending the request. Closing with its bytes
// unread makes the kernel reset the connection, and a client still writing then loses the answer.
// So the connection first closes its sending side and drops what the client still sends, this much
// at most and for this long, then closes.
constexpr size_t kDrainBytes = 1024 * 1024;
constexpr size_t kDrainBlock = 16 * 1024;
constexpr std::chrono::seconds kDrainTime{2};

// Memory for the header fields of one exchange, given back all at once by release(): Beast's fields
// otherwise make a heap allocation for each field and for the request's target. The first
// kArenaBytes are kept with the client connection, the rest comes from the heap.
//
// Under ASan what Beast gives back and what release() takes is poisoned: a field or target read
// after that shows up as it would on the heap, also in the block that stays.
class ExchangeArena final : public std::pmr::memory_resource {
 public:
  ExchangeArena() = default;
  ExchangeArena(const ExchangeArena&) = delete;
  ExchangeArena& operator=(const ExchangeArena&) = delete;
  ~ExchangeArena() override { ASAN_UNPOISON_MEMORY_REGION(block_.data(), block_.size()); }

  // Nothing allocated from the arena may be used after this.
  void release() {
    arena_.release();
    ASAN_POISON_MEMORY_REGION(block_.data(), block_.size());
  }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    void* p = arena_.allocate(bytes, alignment);
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
    return p;
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    ASAN_POISON_MEMORY_REGION(p, bytes);
    arena_.deallocate(p, bytes, alignment);  // nothing: the monotonic arena only gives back all at once
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) std::array<std::byte, kArenaBytes> block_;  // not zeroed: only handed out
  std::pmr::monotonic_buffer_resource arena_{block_.data(), block_.size(), std::pmr::new_delete_resource()};
};

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string originFormPath(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// 500 (or `status`) with a plain-text body; the connection stays open only when the client wants
// it and no unread request body is left behind.
template <typename Client>
Task<bool> answerFailure(Client& client, unsigned version, std::string text, bool keepAlive,
                         http::status status = http::status::internal_server_error) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(client, res, redirect_error(use_awaitable, ec));
  co_return keepAlive && !ec;
}

// The one line that a request the destination policy refused is answered with.
std::string refusalText(const common::Error& refusal) {
  return "destination not allowed by the client's policy: " + refusal.message() + "\n";
}

// Moves one message body from `parser` (reading `in`) to `sr` (writing `out`) in bounded chunks.
// Returns the bytes written and which side failed, if any.
struct BodyCopy {
  uint64_t bytes = 0;
  error_code readError;
  error_code writeError;
  // The whole body went. The parser may not know it: a body of known length is copied past it.
  bool finished = false;
  bool pastParser = false;
};

// A body of known length, once its head is out: the bytes that came with the head first, then the
// rest straight from one socket to the other, as a CONNECT tunnel copies. Nothing of it passes the
// parser, whose chunk-by-chunk reading and copying cost a large download a quarter more CPU.
template <typename In, typename Out>
Task<BodyCopy> copyKnownLength(In& in, beast::flat_buffer& inBuffer, uint64_t length, Out& out,
                               netio::IdleLimit idle) {
  BodyCopy result;
  result.pastParser = true;
  const auto early = static_cast<size_t>(std::min<uint64_t>(inBuffer.size(), length));
  if (early > 0) {
    error_code ec;
    co_await asio::async_write(out, asio::const_buffer(inBuffer.data().data(), early),
                               redirect_error(use_awaitable, ec));
    if (ec) {
      result.writeError = ec;
      co_return result;
    }
    inBuffer.consume(early);
    result.bytes = early;
  }
  const netio::CopyOutcome rest = co_await netio::copyUpTo(in, out, length - early, idle);
  result.bytes += rest.bytes;
  // Cut short, it fails as the parser would have said.
  result.readError =
      rest.readError == asio::error::eof ? error_code(http::error::partial_message) : rest.readError;
  result.writeError = rest.writeError;
  result.finished = !result.readError && !result.writeError && result.bytes == length;
  co_return result;
}

// Reads, without waiting, bytes that have already arrived into `b`: none when nothing is at hand
// (the waiting read that follows sees an end or a failure).
size_t readAtHand(Tcp& s, beast::flat_buffer& b) {
  error_code ec;
  const size_t ready = s.available(ec);
  if (ec || ready == 0) return 0;
  const size_t n =
      s.read_some(b.prepare(std::min(ready, kBodyChunk)), ec);  // returns at once: bytes are there
  b.commit(ec ? 0 : n);
  return ec ? 0 : n;
}
size_t readAtHand(Tls& s, beast::flat_buffer& b) {
  // Only what OpenSSL holds already decrypted: a record still in the socket may be incomplete, and
  // reading it here would wait.
  const int pending = SSL_pending(s.native_handle());
  if (pending <= 0) return 0;
  error_code ec;
  const size_t n = s.read_some(b.prepare(static_cast<size_t>(pending)), ec);
  b.commit(ec ? 0 : n);
  return ec ? 0 : n;
}
size_t readAtHand(ssh::ForwardedStream& s, beast::flat_buffer& b) {
  error_code ec;
  const size_t n = s.read_now(b.prepare(kBodyChunk), ec);
  b.commit(ec ? 0 : n);
  return ec ? 0 : n;
}

// Fills the parser's body buffer with what has arrived so far, without waiting: from `b`, then
// from bytes at hand in `in`. Stops when the buffer is full, the message is done or nothing more
// has arrived.
template <bool isRequest, typename In>
error_code gatherAtHand(In& in, beast::flat_buffer& b,
                        http::parser<isRequest, http::buffer_body, Fields::allocator_type>& parser) {
  const auto& body = parser.get().body();
  // Every chunk of a chunked body that is at hand in one call. (Not while waiting: Beast's waiting
  // read takes an eager parse that stops short of the next chunk's head for a need to read more.)
  parser.eager(true);
  for (;;) {
    if (parser.is_done() || body.size == 0) break;
    if (b.size() > 0) {
      error_code ec;
      const size_t used = parser.put(b.data(), ec);
      b.consume(used);
      if (ec == http::error::need_buffer) break;
      if (ec && ec != http::error::need_more) return ec;
      if (!ec && used > 0) continue;
      // What is buffered needs bytes that have not been read yet.
    }
    if (readAtHand(in, b) == 0) break;
  }
  parser.eager(false);
  return {};
}

// Moves one message body from `parser` (reading `in`) to `sr` (writing `out`) as it arrives: each
// write carries what had arrived by then, up to a chunk, so an event stream reaches the peer event
// by event while a bulk transfer still moves in large blocks. The head goes with the first piece
// of the body when that has arrived with it, else alone and at once.
template <bool isRequest, typename In, typename Out>
Task<BodyCopy> copyBody(In& in, beast::flat_buffer& inBuffer,
                        http::parser<isRequest, http::buffer_body, Fields::allocator_type>& parser, Out& out,
                        http::serializer<isRequest, http::buffer_body, Fields>& sr, netio::IdleLimit idle) {
  if constexpr (netio::detail::kCopiesWithoutBuffer<In> && netio::detail::kCopiesWithoutBuffer<Out>) {
    // Only a body that leaves as it came (no chunked framing either side) and is larger than one
    // chunk.
    const auto length = parser.content_length_remaining();
    if (length && *length > kBodyChunk && !parser.chunked() && !parser.is_done() && !sr.get().chunked()) {
      if (!sr.is_header_done()) {
        error_code ec;
        co_await http::async_write_header(out, sr, redirect_error(use_awaitable, ec));
        if (ec) {
          BodyCopy failed;
          failed.writeError = ec;
          co_return failed;
        }
      }
      co_return co_await copyKnownLength(in, inBuffer, *length, out, idle);
    }
  }
  BodyCopy result;
  std::unique_ptr<char[]> chunk;  // not zeroed: every byte sent was read into it first
  auto& body = parser.get().body();
  // A body known to be short gets a chunk of its size: many small answers in flight at once would
  // otherwise hold a whole chunk and read buffer each.
  const auto left = parser.content_length_remaining();
  const size_t chunkSize = left ? std::clamp<uint64_t>(*left, 1, kBodyChunk) : kBodyChunk;
  // Beast reads no more than the buffer's free capacity (at least 512 bytes), and after a head that
  // is a few KiB: without room for a whole chunk a large body would cost a read per 2 KiB.
  if (!parser.is_done() && inBuffer.capacity() < chunkSize) inBuffer.reserve(chunkSize);
  do {
    if (!parser.is_done()) {
      if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
      body.data = chunk.get();
      body.size = chunkSize;
      error_code ec = gatherAtHand(in, inBuffer, parser);
      if (!ec && body.size == chunkSize && !parser.is_done()) {
        // Nothing has arrived yet: the head goes first, so the peer is not kept waiting for it.
        if (!sr.is_header_done()) {
          co_await http::async_write_header(out, sr, redirect_error(use_awaitable, ec));
          if (ec) {
            result.writeError = ec;
            co_return result;
          }
        }
        co_await http::async_read_some(in, inBuffer, parser, redirect_error(use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (!ec) ec = gatherAtHand(in, inBuffer, parser);
      }
      if (ec) {
        result.readError = ec;
        co_return result;
      }
      body.size = chunkSize - body.size;
      body.data = chunk.get();
      body.more = !parser.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    size_t size = body.size;
    idle.moved();
    error_code ec;
    co_await http::async_write(out, sr, redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      result.writeError = ec;
      co_return result;
    }
    result.bytes += size;
  } while (!parser.is_done() || !sr.is_done());
  result.finished = true;
  co_return result;
}

// A server connection left open after a complete answer, for the client's next request to the
// same origin: the connect (and for https the handshake) is paid once per client connection.
struct KeptUpstream {
  std::string scheme, host, port;  // the origin
  Conn conn;

  bool reaches(const AbsoluteUrl& url) const {
    return url.scheme == scheme && url.host == host && url.port == port;
  }
};

template <typename Client>
struct Exchange {
  ProxyCore& core;
  Client& client;
  beast::flat_buffer& clientBuffer;
  RequestParser& parser;
  const AbsoluteUrl& url;
  uint64_t id;
  unsigned clientVersion;
  bool clientKeepAlive;
  bool headRequest;
  bool reused;  // `up` carried an earlier request: the server may have closed it meanwhile
  netio::IdleLimit idle;
};

struct ExchangeOutcome {
  bool clientAgain = false;   // the client connection can carry another request
  bool requestLeft = false;   // answered while the client's request body was not all read
  bool keepUpstream = false;  // the server connection can carry another request
  bool stale = false;         // a reused server connection was closed before it answered: nothing was sent
};

// Bytes a server sent past an answer whose body was copied past the parser: they are in the socket,
// not in the read buffer, and the connection is not kept for another request.
bool sentPastAnswer(Tcp& up) {
  error_code ec;
  return up.available(ec) > 0 || ec;
}
bool sentPastAnswer(Tls&) {
  return false;  // its bodies always pass the parser, which keeps what follows in the read buffer
}

bool closedBeforeAnswer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// Sends the prepared request over `up` and streams the answer back.
template <typename Client, typename Up>
Task<ExchangeOutcome> exchange(Exchange<Client> x, Up& up) {
  auto& req = x.parser.get();
  error_code ec;
  http::serializer<true, http::buffer_body, Fields> reqSr{req};
  co_await http::async_write_header(up, reqSr, redirect_error(use_awaitable, ec));
  bool requestSent = x.parser.is_done();
  if (!ec) {
    auto sent = co_await copyBody(x.client, x.clientBuffer, x.parser, up, reqSr, x.idle);
    if (sent.readError) co_return ExchangeOutcome{};  // the client went away mid-request
    ec = sent.writeError;
    requestSent = x.parser.is_done() || sent.finished;
  }
  const bool bodyLeft = !requestSent;
  beast::flat_buffer upBuffer;
  // Beast reads no more than the buffer's free capacity, and at least 512 bytes: room for a usual
  // head and a small body takes an answer in one read instead of two.
  upBuffer.reserve(kAnswerFirstRead);
  std::optional<ResponseParser> rp;
  // The answer's fields go where the request's are. Interim answers after the first go to the heap:
  // a server may send them without end, and the arena gives nothing back before the exchange is over.
  std::pmr::memory_resource* answerMemory = req.get_allocator().resource();
  while (!ec) {
    rp.emplace(std::piecewise_construct, std::tuple<>(), std::tuple<Fields::allocator_type>(answerMemory));
    rp->body_limit(kNoBodyLimit);
    rp->header_limit(kHeadLimit);
    if (x.headRequest) rp->skip(true);
    co_await http::async_read_header(up, upBuffer, *rp, redirect_error(use_awaitable, ec));
    // Interim answers (100 Continue and the like) are the server's business, not the client's.
    if (ec || rp->get().result_int() / 100 != 1 || rp->get().result_int() == 101) break;
    answerMemory = std::pmr::new_delete_resource();
  }
  if (ec && x.reused && closedBeforeAnswer(ec) && upBuffer.size() == 0) {
    ExchangeOutcome retry;
    retry.stale = true;
    co_return retry;
  }
  if (ec) {
    x.core.log.info(x.id, "error read response {} {}:", x.url.host, ec.message());
    ExchangeOutcome failed;
    failed.clientAgain = co_await answerFailure(x.client, x.clientVersion, ec.message() + "\n",
                                                x.clientKeepAlive && !bodyLeft);
    failed.requestLeft = bodyLeft;
    co_return failed;
  }
  auto& res = rp->get();
  if (x.core.log.verbose()) {
    std::string status = fmt::format("{} {}", res.result_int(), sv(res.reason()));
    x.core.log.info(x.id, "Received response {}", status);
    x.core.log.info(x.id, "Copying response to client {} [{}]", status, res.result_int());
  }

  bool keepAlive = x.clientKeepAlive && !bodyLeft;
  const bool serverKeepAlive = res.keep_alive() && res.result_int() != 101;
  // The server's connection headers describe its hop, not ours; framing is redone for the client.
  res.erase(http::field::connection);
  res.erase(http::field::keep_alive);
  res.erase(http::field::proxy_connection);
  bool untilClose = !rp->is_done() && !rp->chunked() && !rp->content_length();
  if (x.clientVersion < 11) {
    // HTTP/1.0 has no chunked coding: such a body goes de-chunked and ends with the connection.
    if (rp->chunked()) res.chunked(false);
    if (rp->chunked() || untilClose) keepAlive = false;
  } else if (untilClose) {
    res.chunked(true);
  }
  res.version(11);
  res.keep_alive(keepAlive);
  http::serializer<false, http::buffer_body, Fields> resSr{res};
  // The head leaves with as much of the body as has arrived with it: a small answer is one packet
  // through the tunnel instead of two, and no half answer for a peer that waits for the rest
  // with a delayed ACK (a node's sshd does not turn Nagle off).
  auto copied = co_await copyBody(up, upBuffer, *rp, x.client, resSr, x.idle);
  error_code failure = copied.readError ? copied.readError : copied.writeError;
  x.core.log.info(x.id, "Copied {} bytes to client error={}", copied.bytes,
                  failure ? failure.message() : std::string("<nil>"));
  ExchangeOutcome outcome;
  outcome.clientAgain = keepAlive && !failure;
  outcome.requestLeft = bodyLeft;
  outcome.keepUpstream = outcome.clientAgain && serverKeepAlive && !untilClose && copied.finished &&
                         requestSent && upBuffer.size() == 0 && !(copied.pastParser && sentPastAnswer(up));
  co_return outcome;
}

// What a client connection's deadline closes besides the client, and the limit of an exchange.
struct ClientWatch {
  // No byte either way for this long ends an exchange (a server that never answers, a stalled
  // body), as it ends a tunnel.
  netio::IdleLimit idle;
  Conn* upstream = nullptr;  // the server connection of the exchange under way
  // The connection ends with bytes of the client's request perhaps still coming: they are drained
  // before it closes.
  bool requestLeft = false;
};

// A plain proxy request; the header has been read, the body not yet.
template <typename Client>
Task<bool> forwardRequest(ProxyCore& core, Client& client, beast::flat_buffer& buffer, RequestParser& parser,
                          uint64_t id, std::optional<KeptUpstream>& kept, ClientWatch& watch) {
  auto& req = parser.get();
  const unsigned version = req.version();
  const bool noBody = parser.is_done();
  const bool keepAlive = req.keep_alive();
  // The parser's own, the target only until it is rewritten below.
  const std::string_view target = sv(req.target());
  const std::string_view method = sv(req.method_string());
  auto url = parseAbsoluteUrl(target);
  if (core.log.verbose())
    core.log.info(id, "Got request {} {} {} {}", url ? url->pathOnly : originFormPath(target),
                  sv(req[http::field::host]), method, target);
  // Every early return below answers with a failure; the request counts as an error.
  if (!url || (url->scheme != "http" && url->scheme != "https")) core.countRequest(false);
  // Each failure answered before the body is read leaves it to be drained.
  watch.requestLeft = !noBody;
  if (!url)
    co_return co_await answerFailure(client, version, std::string(kNotProxyText), keepAlive && noBody);
  if (url->scheme != "http" && url->scheme != "https")
    co_return co_await answerFailure(client, version,
                                     fmt::format("unsupported protocol scheme \"{}\"\n", url->scheme),
                                     keepAlive && noBody);
  // A transfer coding other than chunked last leaves the body's end unknown (HTTP/1.1 answers
  // 501): neither the request without its body nor the body as the next request may go on.
  if (req.count(http::field::transfer_encoding) && !parser.chunked()) {
    core.countRequest(false);
    watch.requestLeft = true;
    co_return co_await answerFailure(
        client, version,
        fmt::format("unsupported transfer encoding \"{}\"\n", sv(req[http::field::transfer_encoding])), false,
        http::status::not_implemented);
  }
  auto upstream = core.env.proxyFor(*url);
  if (!upstream.ok()) core.countRequest(false);
  if (!upstream.ok())
    co_return co_await answerFailure(client, version, upstream.error().message() + "\n", keepAlive && noBody);

  core.log.info(id, "Sending request {} {}", method, target);
  bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  for (auto field = req.begin(); field != req.end();)
    field = isHopRequestHeader(sv(field->name_string())) ? req.erase(field) : std::next(field);
  if (expectContinue) req.erase(http::field::expect);
  bool viaProxy = upstream->has_value() && url->scheme == "http";
  if (viaProxy)
    req.target(url->withoutUserInfo());
  else
    req.target(url->path);
  if (req[http::field::host].empty()) req.set(http::field::host, url->authority());
  if (viaProxy && (*upstream)->hasUserInfo)
    req.set(http::field::proxy_authorization, basicProxyAuthorization(**upstream));
  req.version(11);

  // Only direct connections are kept; a request with a body never goes over a kept one, since it
  // could not be sent again if the server had closed it meanwhile.
  const bool direct = !upstream->has_value();
  std::optional<KeptUpstream> reuse;
  if (kept && direct && kept->reaches(*url) && noBody) reuse = std::move(kept);
  if (kept) kept->conn.close();
  kept.reset();
  Exchange<Client> x{
      core,  client,    buffer, parser, *url, id, version, keepAlive, req.method() == http::verb::head,
      false, watch.idle};
  if (reuse) {
    x.reused = true;
    watch.upstream = &reuse->conn;
    auto outcome =
        reuse->conn.tls ? co_await exchange(x, *reuse->conn.tls) : co_await exchange(x, *reuse->conn.tcp);
    watch.upstream = nullptr;
    watch.requestLeft = outcome.requestLeft;
    if (!outcome.stale) {
      core.countRequest(true);
      if (outcome.keepUpstream)
        kept = std::move(reuse);
      else
        reuse->conn.close();
      co_return outcome.clientAgain;
    }
    reuse->conn.close();
    x.reused = false;
  }
  auto ex = co_await asio::this_coro::executor;
  const auto began = std::chrono::steady_clock::now();
  auto opened = co_await openForRequest(ex, *url, *upstream, core.policy());
  if (!opened.ok() && opened.error().refused()) {
    core.refused(url->host, opened.error().message());
    co_return co_await answerFailure(client, version, refusalText(opened.error()), keepAlive && noBody,
                                     http::status::forbidden);
  }
  if (opened.ok()) core.countConnect(began);
  core.countRequest(opened.ok());
  if (!opened.ok()) {
    core.log.info(id, "error read response {} {}:", url->host, opened.error().message());
    co_return co_await answerFailure(client, version, opened.error().message() + "\n", keepAlive && noBody);
  }
  Conn conn = std::move(opened).value();
  if (expectContinue && !noBody) {
    // The client waits for this before it sends the body.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    co_await asio::async_write(client, asio::buffer(kContinue), redirect_error(use_awaitable, ec));
    if (ec) {
      conn.close();
      co_return false;
    }
  }
  watch.upstream = &conn;
  auto outcome = conn.tls ? co_await exchange(x, *conn.tls) : co_await exchange(x, *conn.tcp);
  watch.upstream = nullptr;
  watch.requestLeft = outcome.requestLeft;
  if (outcome.keepUpstream && direct)
    kept = KeptUpstream{url->scheme, url->host, url->port, std::move(conn)};
  else
    conn.close();
  co_return outcome.clientAgain;
}

// Our end of the stream follows the answer, then what the client still sends is read and dropped
// (up to kDrainBytes, for kDrainTime: `deadline` closes the client then, which ends the read). A
// client that has read the answer and closes ends it at once.
template <typename Client>
Task<void> drainThenClose(Client& client, beast::flat_buffer& buffer, netio::Deadline& deadline) {
  error_code ec;
  client.shutdown(asio::socket_base::shutdown_send, ec);
  deadline.after(kDrainTime);
  buffer.clear();
  for (size_t drained = 0; !ec && drained < kDrainBytes;)
    drained += co_await client.async_read_some(buffer.prepare(std::min(kDrainBlock, kDrainBytes - drained)),
                                               redirect_error(use_awaitable, ec));
  deadline.clear();
  client.close(ec);
}

}  // namespace

template <typename Client>
Task<void> serveClient(std::shared_ptr<ProxyCore> core, Client client) {
  beast::flat_buffer buffer;
  std::optional<KeptUpstream> kept;
  ExchangeArena arena;
  ClientWatch watch;
  // Closing the streams ends whatever waits on them: a head read, a server's answer, a body.
  netio::Deadline deadline(client.get_executor(), [&client, &watch] {
    error_code ignored;
    client.close(ignored);
    if (watch.upstream) watch.upstream->close();
  });
  watch.idle = netio::IdleLimit{&deadline, core->tunnelIdle};
  deadline.after(kFirstHeadDeadline);
  // Each pass is one exchange: its parser, and with it every field, is gone before the release.
  for (;; arena.release()) {
    RequestParser parser(std::piecewise_construct, std::tuple<>(),
                         std::tuple<Fields::allocator_type>(&arena));
    parser.body_limit(kNoBodyLimit);
    parser.header_limit(kHeadLimit);
    error_code ec;
    co_await http::async_read_header(client, buffer, parser, redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        static constexpr std::string_view kBadRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request";
        static constexpr std::string_view kHeadTooLarge =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large";
        const auto answer = ec == http::error::header_limit ? kHeadTooLarge : kBadRequest;
        co_await asio::async_write(client, asio::buffer(answer), redirect_error(use_awaitable, ec));
        watch.requestLeft = !ec;  // the rest of the head, and a body, may still be coming
      }
      break;
    }
    uint64_t id = core->nextRequest();
    if (parser.get().method() == http::verb::connect) {
      std::string early = beast::buffers_to_string(buffer.data());
      std::string authority(sv(parser.get().target()));
      kept.reset();
      deadline.clear();  // the tunnel watches its own
      co_await serveTunnel(core, std::move(client), std::move(early), std::move(authority), id);
      co_return;
    }
    if (watch.idle.watched())
      deadline.after(watch.idle.idle);
    else
      deadline.clear();
    if (!co_await forwardRequest(*core, client, buffer, parser, id, kept, watch)) break;
    // A request answered early leaves its body unread; the loop only continues when none is left.
    deadline.after(kKeepAliveIdle);
  }
  if (watch.requestLeft) co_await drainThenClose(client, buffer, deadline);
  error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
  client.close(ignored);
}

template Task<void> serveClient(std::shared_ptr<ProxyCore>, Tcp);
template Task<void> serveClient(std::shared_ptr<ProxyCore>, ssh::ForwardedStream);

}  // namespace forwardproxy
