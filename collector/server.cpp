// The collector's HTTP/1.1 server on Boost.Beast: a few I/O threads run
// every connection as a coroutine on a strand of its own; requests that
// may wait for the store run on a bounded pool of worker threads, the
// others on the I/O thread. A connection costs a socket and a small buffer
// while it waits; every wait has a deadline.
#include "collector/server.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "agent/common/address.h"
#include "agent/common/text.h"
#include "collector/access.h"
#include "collector/connection_limits.h"
#include "collector/request_target.h"
#include "collector/text.h"
#include "collector/worker_pool.h"

namespace netcheck::collector {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A connection's first request (and its TLS handshake) and every later
// request's header section, from its first byte, have this long in all.
constexpr std::chrono::seconds kHeaderDeadline{10};
// The largest header section; a longer one gets 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A request's body, and each piece of a response, have this long.
constexpr std::chrono::seconds kBodyDeadline{30};
constexpr std::chrono::seconds kWriteDeadline{30};
// After a refusal (413, 431, 400) the connection takes what the client is
// still sending for this long, so that the answer is read before the close.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr int kBacklog = 512;
constexpr std::size_t kIOThreads = 2;
// Store requests run on these threads; more than the PostgreSQL pool's
// connections, so that a request waits there, with its own bound, rather
// than here. One that waited kQueueWait for a thread, or finds the queue
// full, gets 503 at once.
constexpr std::size_t kStoreWorkers = 16;
constexpr std::size_t kMaxQueuedRequests = 1024;
constexpr std::chrono::seconds kQueueWait{5};

constexpr std::string_view kBadRequest = "bad request\n";
constexpr std::string_view kHeaderTooLarge = "header section larger than 64 KiB\n";
constexpr std::string_view kBodyTooLarge = "body larger than 1 MiB\n";
constexpr std::string_view kInternalError = "internal error\n";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Log notes.
constexpr std::string_view kNoWorker = "no store worker free within 5 s";
constexpr std::string_view kNoWorkerForPiece = "no store worker free for the next piece";

struct Server {
  const CollectorOptions& Options;
  Collector& Handlers;
  asio::io_context& IO;
  asio::ssl::context* TLS;  // null for plain HTTP
  ConnectionTable& Connections;
  WorkerPool& Workers;
};

// What a request's log line and metrics say.
struct Exchange {
  Clock::time_point Start;
  std::string Client;
  std::string Method = "-";
  std::string Path = "-";
  int Status = 0;
  std::size_t Bytes = 0;
  std::string Note;
};

void logExchange(const Exchange& exchange) {
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - exchange.Start).count();
  std::string line = utcTimeText(std::chrono::system_clock::now()) + " " +
                     escapeForDisplay(exchange.Client) + " " + escapeForDisplay(exchange.Method) +
                     " " + escapeForDisplay(exchange.Path) + " " + std::to_string(exchange.Status) +
                     " " + std::to_string(exchange.Bytes);
  char duration[32];
  std::snprintf(duration, sizeof duration, " %.1fms", ms);
  line += duration;
  if (!exchange.Note.empty()) {
    line += ' ';
    line += escapeForDisplay(exchange.Note);
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void finishExchange(Server& server, const Exchange& exchange) {
  if (server.Handlers.Counters != nullptr) {
    const double seconds = std::chrono::duration<double>(Clock::now() - exchange.Start).count();
    // A response with a note is one a store error failed.
    recordRequest(*server.Handlers.Counters, exchange.Path, exchange.Status, seconds,
                  !exchange.Note.empty());
  }
  logExchange(exchange);
}

// A counted connection, released however its coroutine ends.
struct ConnectionSlot {
  ConnectionTable* Table = nullptr;
  std::string Address;

  ConnectionSlot(ConnectionTable& table, std::string address)
      : Table(&table), Address(std::move(address)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : Table(std::exchange(other.Table, nullptr)), Address(std::move(other.Address)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (Table != nullptr) releaseConnection(*Table, Address);
  }
};

// Runs work(false) on a store worker and resumes the coroutine on its own
// strand with the result; work(true) when the queue is full or the job
// waited past kQueueWait, which gives the refusal without the store.
// (The result is awaited into a local and no temporary of class type sits
// in the co_await expressions: GCC 12 destroys such values twice.)
template <class Work>
auto onWorker(Server& server, Work work) -> asio::awaitable<decltype(work(false))> {
  using Result = decltype(work(false));
  auto initiate = [&server, &work](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto executor = asio::get_associated_executor(*shared);
    const Clock::time_point queued = Clock::now();
    auto job = [shared, executor, work, queued]() mutable {
      Result result = work(Clock::now() - queued > kQueueWait);
      asio::post(executor,
                 [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    };
    if (!submitJob(server.Workers, job)) {
      asio::post(executor,
                 [shared, result = work(true)]() mutable { (*shared)(std::move(result)); });
    }
  };
  Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      initiate, asio::use_awaitable);
  co_return result;
}

std::string_view asStd(beast::string_view text) { return {text.data(), text.size()}; }

template <class Body>
std::string lastHeader(const http::request<Body>& request, std::string_view name) {
  std::string value;
  auto [it, end] = request.equal_range(beast::string_view(name.data(), name.size()));
  for (; it != end; ++it) value = std::string(it->value());
  return value;
}

template <class Body>
std::string firstHeader(const http::request<Body>& request, std::string_view name) {
  const auto it = request.find(beast::string_view(name.data(), name.size()));
  return it == request.end() ? std::string() : std::string(it->value());
}

Request toRequest(http::request<http::string_body>&& message, const std::string& peer,
                  bool trustProxy) {
  Request request;
  request.Method = std::string(message.method_string());
  RequestTarget target = parseTarget(asStd(message.target()));
  request.Path = std::move(target.Path);
  request.Query = std::move(target.Query);
  request.Authorization = firstHeader(message, "Authorization");
  const std::string realIP = firstHeader(message, "X-Real-IP");
  const std::string forwardedFor = lastHeader(message, "X-Forwarded-For");
  request.ClientIP = clientAddress(peer, {realIP, forwardedFor}, trustProxy);
  request.ReceivedAt = utcTimeText(std::chrono::system_clock::now());
  request.Body = std::move(message.body());
  return request;
}

Response plainText(int status, std::string_view body) {
  return {status, std::string(kText), std::string(body), {}};
}

// The handlers' answer; an exception (memory) becomes a 500 here.
Response answer(const Request& request, Collector& collector) {
  try {
    return handleRequest(request, collector);
  } catch (const std::exception& e) {
    Response response = plainText(500, kInternalError);
    response.Note = e.what();
    return response;
  }
}

template <class Message>
void setHeaders(Message& message, const Response& response, bool keepAlive) {
  message.set(http::field::content_type, response.ContentType);
  for (const auto& [name, value] : response.Headers) {
    message.insert(beast::string_view(name.data(), name.size()), value);
  }
  message.keep_alive(keepAlive);
}

// Writes a whole response (the header alone for HEAD); false when the
// connection failed.
template <class Stream>
asio::awaitable<bool> writeWhole(Stream& stream, beast::tcp_stream& tcp, Response& response,
                                 unsigned version, bool head, bool keepAlive) {
  http::response<http::string_body> message{static_cast<http::status>(response.Status), version};
  setHeaders(message, response, keepAlive);
  message.body() = std::move(response.Body);
  message.prepare_payload();
  tcp.expires_after(kWriteDeadline);
  beast::error_code ec;
  http::response_serializer<http::string_body> serializer{message};
  if (head) {
    co_await http::async_write_header(stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec;
}

// Writes a response whose body comes piece by piece (chunked), each piece
// made on a store worker; false when the connection failed or a piece did,
// which leaves the response cut off.
template <class Stream>
asio::awaitable<bool> writeStreamed(Server& server, Stream& stream, beast::tcp_stream& tcp,
                                    Response& response, unsigned version, bool head, bool keepAlive,
                                    Exchange& exchange) {
  http::response<http::buffer_body> message{static_cast<http::status>(response.Status), version};
  setHeaders(message, response, keepAlive);
  message.chunked(true);
  message.body().data = nullptr;
  message.body().more = true;
  http::response_serializer<http::buffer_body> serializer{message};
  beast::error_code ec;
  tcp.expires_after(kWriteDeadline);
  co_await http::async_write_header(stream, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec || head) co_return !ec;
  std::string piece = std::move(response.Body);
  while (!piece.empty()) {
    message.body().data = piece.data();
    message.body().size = piece.size();
    message.body().more = true;
    tcp.expires_after(kWriteDeadline);
    co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != http::error::need_buffer) co_return false;
    exchange.Bytes += piece.size();
    auto more = [&response](bool refused) {
      return refused ? BodyPiece{{}, std::string(kNoWorkerForPiece)} : response.More();
    };
    BodyPiece next = co_await onWorker(server, more);
    if (!next.error.empty()) {
      exchange.Note = std::move(next.error);
      co_return false;
    }
    piece = std::move(next.Text);
  }
  message.body().data = nullptr;
  message.body().size = 0;
  message.body().more = false;
  tcp.expires_after(kWriteDeadline);
  co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Answers a refusal of the server's own and takes what the client still
// sends for a moment, so that its side reads the answer before the close.
template <class Stream>
asio::awaitable<void> refuse(Server& server, Stream& stream, beast::tcp_stream& tcp,
                             Exchange& exchange, int status, std::string_view body) {
  Response response = plainText(status, body);
  exchange.Status = status;
  exchange.Bytes = body.size();
  co_await writeWhole(stream, tcp, response, 11, false, false);
  finishExchange(server, exchange);
  beast::error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  tcp.expires_after(kLingerTime);
  char discard[4096];
  while (!ec) {
    co_await tcp.async_read_some(asio::buffer(discard),
                                 asio::redirect_error(asio::use_awaitable, ec));
  }
}

// A request the parser could not read; not one cut off or timed out.
bool isMalformed(const beast::error_code& ec) {
  static const beast::error_code parseError = http::error::bad_target;
  return ec && ec.category() == parseError.category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Waits for the first byte of the next request within `timeout`; false
// when none came or the connection ended.
template <class Stream>
asio::awaitable<bool> awaitNextRequest(Stream& stream, beast::tcp_stream& tcp,
                                       beast::flat_buffer& buffer,
                                       std::chrono::milliseconds timeout) {
  if (buffer.size() > 0) co_return true;  // pipelined
  buffer.shrink_to_fit();
  tcp.expires_after(timeout);
  beast::error_code ec;
  const std::size_t n = co_await stream.async_read_some(
      buffer.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
  buffer.commit(n);
  co_return !ec;
}

// Reads one request's header and body into the parser (sending 100
// Continue when the client waits for it); the error tells what failed.
template <class Stream>
asio::awaitable<beast::error_code> readRequest(Stream& stream, beast::tcp_stream& tcp,
                                               beast::flat_buffer& buffer,
                                               http::request_parser<http::string_body>& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxBodySize);
  beast::error_code ec;
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec || parser.is_done()) co_return ec;
  const auto expect = parser.get().find(http::field::expect);
  if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
    http::response<http::empty_body> proceed{http::status::continue_, 11};
    co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
  tcp.expires_after(kBodyDeadline);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The server's own answer to a request it could not read: 431, 413 or 400;
// 0 for none (the client closed, timed out or cut the request off).
std::pair<int, std::string_view> refusalFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return {431, kHeaderTooLarge};
  if (ec == http::error::body_limit) return {413, kBodyTooLarge};
  if (isMalformed(ec)) return {400, kBadRequest};
  return {0, {}};
}

// Answers one request, on a store worker when it needs the store; false
// when the connection is to end.
template <class Stream>
asio::awaitable<bool> answerRequest(Server& server, Stream& stream, beast::tcp_stream& tcp,
                                    http::request<http::string_body>&& message,
                                    const std::string& peer, bool keepAlive, Exchange& exchange) {
  const unsigned version = message.version();
  const bool head = message.method() == http::verb::head;
  const Request request = toRequest(std::move(message), peer, server.Options.TrustProxy);
  exchange.Client = request.ClientIP;
  // (Not one conditional expression: GCC 12 frees its temporaries early
  // around a co_await.)
  Response response;
  if (needsStore(request.Path)) {
    auto work = [&request, &server](bool refused) {
      return refused ? storeUnavailable(std::string(kNoWorker)) : answer(request, server.Handlers);
    };
    response = co_await onWorker(server, work);
  } else {
    response = answer(request, server.Handlers);
  }
  exchange.Status = response.Status;
  exchange.Note = response.Note;
  bool written = false;
  if (response.More) {
    written =
        co_await writeStreamed(server, stream, tcp, response, version, head, keepAlive, exchange);
  } else {
    exchange.Bytes = response.Body.size();
    written = co_await writeWhole(stream, tcp, response, version, head, keepAlive);
  }
  finishExchange(server, exchange);
  co_return written&& keepAlive;
}

// The requests of one connection, one after the other; their answers go
// out in the same order.
template <class Stream>
asio::awaitable<void> serveRequests(Server& server, Stream& stream, beast::tcp_stream& tcp,
                                    const std::string& peer) {
  beast::flat_buffer buffer;
  for (std::size_t served = 0; served < kKeepAliveRequests; ++served) {
    if (served > 0) {
      if (!co_await awaitNextRequest(stream, tcp, buffer, idleTimeout(server.Connections))) {
        co_return;
      }
      tcp.expires_after(kHeaderDeadline);
    }
    http::request_parser<http::string_body> parser;
    const beast::error_code ec = co_await readRequest(stream, tcp, buffer, parser);
    Exchange exchange;
    exchange.Start = Clock::now();
    exchange.Client = clientAddress(peer, {}, false);
    // The request line, once read (a body refused by its length fails the
    // header read).
    if (!parser.get().target().empty()) {
      exchange.Method = std::string(parser.get().method_string());
      exchange.Path = parseTarget(asStd(parser.get().target())).Path;
    }
    if (ec) {
      const auto [status, reason] = refusalFor(ec);
      if (status != 0) co_await refuse(server, stream, tcp, exchange, status, reason);
      co_return;
    }
    const bool keepAlive = parser.get().keep_alive() && served + 1 < kKeepAliveRequests;
    if (!co_await answerRequest(server, stream, tcp, parser.release(), peer, keepAlive, exchange)) {
      co_return;
    }
  }
}

// Waits until the socket has something to read (at least its receive
// low-water mark), at most until the deadline.
asio::awaitable<bool> awaitReadable(tcp::socket& socket, Clock::time_point deadline) {
  struct Wait {
    tcp::socket* Socket;
    bool Done = false;
  };
  auto wait = std::make_shared<Wait>(Wait{&socket});
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline);
  timer.async_wait([wait](beast::error_code ec) {
    if (!ec && !wait->Done) wait->Socket->cancel();
  });
  beast::error_code ec;
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  wait->Done = true;
  timer.cancel();
  co_return !ec;
}

// Waits, at most until the deadline, until the client's first TLS record
// (its ClientHello) is here whole: a client that says nothing, or stops
// part way, never gets a TLS session, which costs far more memory than the
// socket. The kernel wakes the wait only once the bytes are in (the
// socket's receive low-water mark); anything but a handshake record goes
// on at once, for the TLS library to refuse.
asio::awaitable<bool> awaitClientHello(tcp::socket& socket, Clock::time_point deadline) {
  constexpr unsigned char kHandshakeRecord = 0x16;
  constexpr int kRecordHeader = 5;
  constexpr int kMaxRecord = kRecordHeader + 16 * 1024;
  const int fd = socket.native_handle();
  for (;;) {
    if (!co_await awaitReadable(socket, deadline)) co_return false;
    unsigned char head[kRecordHeader];
    const ssize_t peeked = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    int queued = 0;
    if (peeked <= 0 || ioctl(fd, FIONREAD, &queued) != 0) co_return false;
    int need = kRecordHeader;
    if (head[0] != kHandshakeRecord)
      need = 1;
    else if (peeked == kRecordHeader)
      need = std::min(kMaxRecord, kRecordHeader + (head[3] << 8 | head[4]));
    const int lowWater = queued >= need ? 1 : need;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
    if (queued >= need) co_return true;
  }
}

asio::awaitable<void> serveConnection(Server& server, tcp::socket socket,
                                      [[maybe_unused]] ConnectionSlot slot, std::string peer) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (server.TLS == nullptr) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(kHeaderDeadline);
    co_await serveRequests(server, stream, stream, peer);
    co_return;
  }
  const Clock::time_point accepted = Clock::now();
  if (!co_await awaitClientHello(socket, accepted + kHeaderDeadline)) co_return;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *server.TLS);
  beast::tcp_stream& tcp = stream.next_layer();
  tcp.expires_at(accepted + kHeaderDeadline);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serveRequests(server, stream, tcp, peer);
}

// The peer's address as text, IPv4-mapped IPv6 in dotted form.
std::string peerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

bool isLoopbackText(const std::string& address) {
  const std::optional<IPAddress> parsed = parseIPAddress(address);
  return parsed && isLoopback(*parsed);
}

asio::awaitable<void> acceptConnections(Server& server, tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(
        asio::make_strand(server.IO), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: give the open connections time to end.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::string peer = peerAddress(socket);
    // Behind a trusted proxy on loopback, many schools share its address.
    const bool unlimited = server.Options.TrustProxy && isLoopbackText(peer);
    if (peer.empty() || !admitConnection(server.Connections, peer, unlimited)) continue;
    ConnectionSlot slot(server.Connections, peer);
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serveConnection(server, std::move(socket), std::move(slot), std::move(peer)),
                   asio::detached);
  }
}

std::unique_ptr<asio::ssl::context> makeTLSContext(const CollectorOptions& options) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
  context->use_certificate_chain_file(options.TLSCert, ec);
  if (!ec) context->use_private_key_file(options.TLSKey, asio::ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(context->native_handle()) != 1) return nullptr;
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return context;
}

// The listening socket on the first of the host's addresses that binds:
// SO_REUSEADDR, so a restart binds at once, and no SO_REUSEPORT, so a
// second collector on the same port is refused.
bool listenOn(tcp::acceptor& acceptor, const CollectorOptions& options) {
  beast::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  const auto endpoints =
      resolver.resolve(options.Host, std::to_string(options.Port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return false;
  for (const auto& entry : endpoints) {
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) return true;
    acceptor.close(ec);
  }
  return false;
}

// The soft descriptor limit raised to the hard one; what it is then.
std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? kMaxConnections + kReservedDescriptors
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

std::string utcTimeText(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

void blockStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int serve(const CollectorOptions& options, Collector& collector) {
  const sigset_t signals = stopSignals();
  std::unique_ptr<asio::ssl::context> tls;
  if (!options.TLSCert.empty()) {
    tls = makeTLSContext(options);
    if (!tls) {
      std::fprintf(stderr, "netcheck-collector: cannot load the TLS certificate or key\n");
      return 1;
    }
  }
  // Before the I/O context, which may still hold connections (and their
  // counted slots) when it goes.
  ConnectionTable connections;
  connections.Counts.Limit = connectionLimit(raiseDescriptorLimit());
  WorkerPool workers;
  asio::io_context io(static_cast<int>(kIOThreads));
  tcp::acceptor acceptor(io);
  if (!listenOn(acceptor, options)) {
    std::fprintf(stderr, "netcheck-collector: cannot listen on %s:%d\n", options.Host.c_str(),
                 options.Port);
    return 1;
  }
  Server server{options, collector, io, tls.get(), connections, workers};
  startWorkers(workers, kStoreWorkers, kMaxQueuedRequests);
  asio::co_spawn(io, acceptConnections(server, acceptor), asio::detached);

  std::atomic<bool> signalled = false;
  std::thread stopper([&] {
    int signalNumber = 0;
    sigwait(&signals, &signalNumber);
    signalled = true;
    asio::post(io, [&] {
      beast::error_code ec;
      acceptor.close(ec);
      io.stop();
    });
  });
  std::fprintf(stderr, "netcheck-collector: listening on %s://%s:%d\n",
               options.TLSCert.empty() ? "http" : "https", options.Host.c_str(), options.Port);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < kIOThreads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : threads) thread.join();
  // Wakes the signal thread if the server ended on its own.
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  // The workers post into the I/O context: they end first.
  stopWorkers(workers);
  return 0;
}

}  // namespace netcheck::collector
