// The request loop, one template for plain and TLS connections, compiled
// for both at the end of this file. Every response goes out through one
// message type, so that each kind of stream has one write to compile.
#include "collector/http/request_loop.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "collector/http/access.h"
#include "collector/http/request_limits.h"
#include "collector/http/request_target.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A request's body, and each piece of a response, have this long.
constexpr std::chrono::seconds kBodyDeadline{30};
constexpr std::chrono::seconds kWriteDeadline{30};
// After a refusal (413, 431, 400) the connection takes what the client is
// still sending for this long, so that the answer is read before the close.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kKeepAliveRequests = 1000;
// A request that waited this long for a store worker gets 503.
constexpr std::chrono::seconds kQueueWait{5};

constexpr std::string_view kInternalError = "internal error\n";
constexpr std::string_view kText = "text/plain; charset=utf-8";
// Served over TLS by the collector itself, every answer asks the browser to
// come back over HTTPS only, for a year (behind nginx, the site says so).
constexpr std::string_view kStrictTransport = "max-age=31536000";
// Log notes.
constexpr std::string_view kNoWorker = "no store worker free within 5 s";
constexpr std::string_view kNoWorkerForPiece = "no store worker free for the next piece";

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
  if (server.Handlers.Finished) {
    const double seconds = std::chrono::duration<double>(Clock::now() - exchange.Start).count();
    // A response with a note is one a store error failed.
    server.Handlers.Finished(exchange.Path, exchange.Status, seconds, !exchange.Note.empty());
  }
  logExchange(exchange);
}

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
                  const std::vector<std::string>& trustedProxies) {
  Request request;
  request.Method = std::string(message.method_string());
  RequestTarget target = parseTarget(asStd(message.target()));
  request.Path = std::move(target.Path);
  request.Query = std::move(target.Query);
  request.Authorization = firstHeader(message, "Authorization");
  const std::string realIP = firstHeader(message, "X-Real-IP");
  const std::string forwardedFor = lastHeader(message, "X-Forwarded-For");
  request.ClientIP = clientAddress(peer, {realIP, forwardedFor}, trustedProxies);
  request.ReceivedAt = utcTimeText(std::chrono::system_clock::now());
  request.Body = std::move(message.body());
  request.ContentType = firstHeader(message, "Content-Type");
  request.Host = firstHeader(message, "Host");
  request.Origin = firstHeader(message, "Origin");
  request.SecFetchSite = firstHeader(message, "Sec-Fetch-Site");
  request.Range = firstHeader(message, "Range");
  request.IfRange = firstHeader(message, "If-Range");
  request.IfNoneMatch = firstHeader(message, "If-None-Match");
  request.AcceptEncoding = firstHeader(message, "Accept-Encoding");
  return request;
}

Response plainText(int status, std::string_view body) {
  return {status, std::string(kText), std::string(body), {}};
}

// The handlers' answer; an exception (memory) becomes a 500 here.
Response answer(const Request& request, const ServerHandlers& handlers) {
  try {
    return handlers.Answer(request);
  } catch (const std::exception& e) {
    Response response = plainText(500, kInternalError);
    response.Note = e.what();
    return response;
  }
}

// The answer of a store that no worker took in time; an exception (memory)
// becomes a 500.
Response unavailable(const ServerHandlers& handlers) {
  try {
    return handlers.StoreUnavailable(std::string(kNoWorker));
  } catch (const std::exception& e) {
    Response response = plainText(500, kInternalError);
    response.Note = e.what();
    return response;
  }
}

// Calls the handlers' later part of an answer with where to give it,
// counted among the server's later answers until it is given (once: a
// second giving is dropped). The giving lets go of the coroutine's handler
// and executor before it counts the answer given: a copy of the giving
// that the store drops later holds nothing of the server's.
template <class Resume>
void answerLater(Server& server, std::function<void(std::function<void(Response)>)>& later,
                 Resume resume) {
  struct Slot {
    std::mutex Lock;
    std::optional<Resume> Waiting;
  };
  LaterAnswers* answers = &server.Later;
  {
    std::lock_guard lock(answers->Lock);
    ++answers->Waiting;
  }
  auto slot = std::make_shared<Slot>();
  slot->Waiting.emplace(std::move(resume));
  auto give = [answers, slot](Response response) {
    std::optional<Resume> taken;
    {
      std::lock_guard lock(slot->Lock);
      if (slot->Waiting) taken.emplace(std::move(*slot->Waiting));
      slot->Waiting.reset();
    }
    if (!taken) return;
    (*taken)(std::move(response));
    taken.reset();
    // Told under the lock: the server may go once the count is 0.
    std::lock_guard lock(answers->Lock);
    --answers->Waiting;
    answers->Given.notify_all();
  };
  try {
    later(give);
  } catch (const std::exception& e) {
    Response response = plainText(500, kInternalError);
    response.Note = e.what();
    give(std::move(response));
  }
}

// Answers the request on a store worker and resumes the coroutine on its
// own strand with the response; the store's refusal when the queue is full
// or the request waited past kQueueWait. An answer that comes later frees
// the worker at once: the thread that gives it resumes the coroutine.
asio::awaitable<Response> answerOnWorker(Server& server, const Request& request) {
  auto initiate = [&server, &request](auto handler) {
    using Handler = decltype(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto resume = [shared, executor = asio::get_associated_executor(*shared)](Response response) {
      asio::post(executor, [shared, response = std::move(response)]() mutable {
        (*shared)(std::move(response));
      });
    };
    const Clock::time_point queued = Clock::now();
    auto job = [&server, &request, resume, queued] {
      if (Clock::now() - queued > kQueueWait) return resume(unavailable(server.Handlers));
      Response response = answer(request, server.Handlers);
      if (!response.Later) return resume(std::move(response));
      answerLater(server, response.Later, resume);
    };
    if (!submitJob(server.Workers, job)) resume(unavailable(server.Handlers));
  };
  Response response = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      initiate, asio::use_awaitable);
  co_return response;
}

// Every response goes out through this one type, whole, streamed or the
// header alone: the build compiles one write for each kind of stream.
using ResponseMessage = http::response<http::buffer_body>;
using ResponseSerializer = http::response_serializer<http::buffer_body>;

template <class Stream>
ResponseMessage responseMessage(const Response& response, unsigned version, bool keepAlive) {
  ResponseMessage message{static_cast<http::status>(response.Status), version};
  message.set(http::field::content_type, response.ContentType);
  if constexpr (std::is_same_v<Stream, TLSStream>) {
    message.set(http::field::strict_transport_security,
                beast::string_view(kStrictTransport.data(), kStrictTransport.size()));
  }
  for (const auto& [name, value] : response.Headers) {
    message.insert(beast::string_view(name.data(), name.size()), value);
  }
  message.keep_alive(keepAlive);
  return message;
}

// Writes until the message is out (its header alone when headerOnly), or
// up to where its body has no next buffer yet; the connection's error, if
// any. Beast's write_some alone, for every write, so that each kind of
// stream compiles one write operation. The caller sets the deadline.
template <class Stream>
asio::awaitable<beast::error_code> write(Stream& stream, ResponseSerializer& serializer,
                                         bool headerOnly = false) {
  serializer.split(headerOnly);
  beast::error_code ec;
  while (!ec && !(headerOnly ? serializer.is_header_done() : serializer.is_done())) {
    co_await http::async_write_some(stream, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

// Writes a whole response (the header alone for HEAD); false when the
// connection failed.
template <class Stream>
asio::awaitable<bool> writeWhole(Stream& stream, beast::tcp_stream& tcp, Response& response,
                                 unsigned version, bool head, bool keepAlive) {
  ResponseMessage message = responseMessage<Stream>(response, version, keepAlive);
  // A 304 has no body, and its header describes the one the client holds.
  if (response.Status != 304) message.content_length(response.Body.size());
  message.body().data = response.Body.data();
  message.body().size = response.Body.size();
  message.body().more = false;
  ResponseSerializer serializer{message};
  tcp.expires_after(kWriteDeadline);
  const beast::error_code ec = co_await write(stream, serializer, head);
  co_return !ec;
}

// Writes a response whose body comes piece by piece (chunked, unless its
// length is known), each piece made on a store worker when the path waits
// for the store (else here, as a file's); false when the connection failed
// or a piece did, which leaves the response cut off.
template <class Stream>
asio::awaitable<bool> writeStreamed(Server& server, Stream& stream, beast::tcp_stream& tcp,
                                    Response& response, unsigned version, bool head, bool keepAlive,
                                    bool onWorkers, Exchange& exchange) {
  ResponseMessage message = responseMessage<Stream>(response, version, keepAlive);
  if (response.ContentLength) {
    message.content_length(*response.ContentLength);
  } else {
    message.chunked(true);
  }
  message.body().data = nullptr;
  message.body().more = true;
  ResponseSerializer serializer{message};
  tcp.expires_after(kWriteDeadline);
  beast::error_code ec = co_await write(stream, serializer, true);
  if (ec || head) co_return !ec;
  std::string piece = std::move(response.Body);
  while (!piece.empty()) {
    message.body().data = piece.data();
    message.body().size = piece.size();
    message.body().more = true;
    tcp.expires_after(kWriteDeadline);
    ec = co_await write(stream, serializer);
    if (ec) co_return false;
    exchange.Bytes += piece.size();
    auto more = [&response](bool refused) {
      return refused ? BodyPiece{{}, std::string(kNoWorkerForPiece)} : response.More();
    };
    BodyPiece next;
    if (onWorkers) {
      next = co_await onWorker(server, more);
    } else {
      next = response.More();
    }
    if (!next.Error.empty()) {
      exchange.Note = std::move(next.Error);
      co_return false;
    }
    piece = std::move(next.Text);
  }
  message.body().data = nullptr;
  message.body().size = 0;
  message.body().more = false;
  tcp.expires_after(kWriteDeadline);
  ec = co_await write(stream, serializer);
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

// A connection listed idle in the table while it waits for its next
// request, so that a new client may close it to make room when every
// connection is in use: the wake, from the accepting thread, cancels the
// wait on the connection's own strand.
class IdleListing {
 public:
  IdleListing(ConnectionTable& table, beast::tcp_stream& tcp, const std::string& peer)
      : table_(&table), waiting_(std::make_shared<beast::tcp_stream*>(&tcp)) {
    number_ = beginIdle(table, peer, [waiting = waiting_, executor = tcp.get_executor()] {
      asio::post(executor, [waiting] {
        if (*waiting != nullptr) (*waiting)->cancel();
      });
    });
  }
  IdleListing(const IdleListing&) = delete;
  IdleListing& operator=(const IdleListing&) = delete;
  ~IdleListing() { end(); }

  // Ends the listing; false when the connection was closed to make room
  // (it must end).
  bool end() {
    if (table_ == nullptr) return true;
    *waiting_ = nullptr;
    return endIdle(*std::exchange(table_, nullptr), number_);
  }

 private:
  ConnectionTable* table_;
  std::shared_ptr<beast::tcp_stream*> waiting_;  // null once the wait is over
  std::uint64_t number_ = 0;
};

// Waits for the first byte of the next request within the idle time; false
// when none came, the connection ended or was closed to make room.
template <class Stream>
asio::awaitable<bool> awaitNextRequest(Server& server, Stream& stream, beast::tcp_stream& tcp,
                                       beast::flat_buffer& buffer, const std::string& peer) {
  if (buffer.size() > 0) co_return true;  // pipelined
  buffer.shrink_to_fit();
  tcp.expires_after(idleTimeout(server.Connections));
  IdleListing listing(server.Connections, tcp, peer);
  beast::error_code ec;
  const std::size_t n = co_await stream.async_read_some(
      buffer.prepare(512), asio::redirect_error(asio::use_awaitable, ec));
  buffer.commit(n);
  const bool stillOpen = listing.end();
  co_return !ec && stillOpen;
}

// Reads one request's header and body into the parser (sending 100
// Continue when the client waits for it); the error tells what failed.
template <class Stream>
asio::awaitable<beast::error_code> readRequest(Stream& stream, beast::tcp_stream& tcp,
                                               beast::flat_buffer& buffer, RequestParser& parser) {
  limitRequest(parser);
  beast::error_code ec;
  const std::size_t headerBytes = co_await http::async_read_header(
      stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && headerTooLarge(headerBytes)) co_return http::error::header_limit;
  if (ec || parser.is_done()) co_return ec;
  const auto expect = parser.get().find(http::field::expect);
  if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
    ResponseMessage proceed{http::status::continue_, 11};
    proceed.body().data = nullptr;
    proceed.body().more = false;
    ResponseSerializer serializer{proceed};
    ec = co_await write(stream, serializer);
    if (ec) co_return ec;
  }
  tcp.expires_after(kBodyDeadline);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Answers one request, on a store worker when it needs the store; false
// when the connection is to end.
template <class Stream>
asio::awaitable<bool> answerRequest(Server& server, Stream& stream, beast::tcp_stream& tcp,
                                    http::request<http::string_body>&& message,
                                    const std::string& peer, bool keepAlive, Exchange& exchange) {
  const unsigned version = message.version();
  const bool head = message.method() == http::verb::head;
  const Request request = toRequest(std::move(message), peer, server.Settings.TrustedProxies);
  exchange.Client = request.ClientIP;
  // (Not one conditional expression: GCC 12 frees its temporaries early
  // around a co_await.)
  Response response;
  const bool needsStore = server.Handlers.NeedsStore(request.Path);
  if (needsStore) {
    response = co_await answerOnWorker(server, request);
  } else {
    response = answer(request, server.Handlers);
  }
  exchange.Status = response.Status;
  exchange.Note = response.Note;
  bool written = false;
  if (response.More) {
    written = co_await writeStreamed(server, stream, tcp, response, version, head, keepAlive,
                                     needsStore, exchange);
  } else {
    exchange.Bytes = response.Body.size();
    written = co_await writeWhole(stream, tcp, response, version, head, keepAlive);
  }
  finishExchange(server, exchange);
  co_return written&& keepAlive;
}

}  // namespace

void awaitLaterAnswers(LaterAnswers& answers) {
  std::unique_lock lock(answers.Lock);
  answers.Given.wait(lock, [&answers] { return answers.Waiting == 0; });
}

template <class Stream>
asio::awaitable<void> serveRequests(Server& server, Stream& stream, const std::string& peer) {
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (std::size_t served = 0; served < kKeepAliveRequests; ++served) {
    if (served > 0) {
      if (!co_await awaitNextRequest(server, stream, tcp, buffer, peer)) co_return;
      tcp.expires_after(kHeaderDeadline);
    }
    RequestParser parser;
    const beast::error_code ec = co_await readRequest(stream, tcp, buffer, parser);
    Exchange exchange;
    exchange.Start = Clock::now();
    exchange.Client = clientAddress(peer, {}, {});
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

template asio::awaitable<void> serveRequests(Server&, beast::tcp_stream&, const std::string&);
template asio::awaitable<void> serveRequests(Server&, TLSStream&, const std::string&);

}  // namespace netcheck::collector
