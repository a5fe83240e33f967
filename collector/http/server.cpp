// The collector's HTTP/1.1 server on Boost.Beast: a few I/O threads run
// every connection as a coroutine on a strand of its own; requests that
// may wait for the store run on a bounded pool of worker threads, the
// others on the I/O thread; a submission's answer comes from the store's
// committer once its record is in. A connection costs a socket and a small
// buffer while it waits; every wait has a deadline.
#include "collector/http/server.h"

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
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "collector/http/access.h"
#include "collector/http/connection_limits.h"
#include "collector/http/request_loop.h"
#include "collector/http/worker_pool.h"

namespace netcheck::collector {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Connections waiting to be accepted: a thousand clients that connect at
// once get in without a SYN's retry a second later.
constexpr int kBacklog = 4096;
constexpr std::size_t kIOThreads = 2;
// Store requests run on these threads; more than the PostgreSQL pool's
// connections, so that a request waits there, with its own bound, rather
// than here. One that waits 5 s for a thread, or finds the queue full,
// gets 503 at once. A submission holds its thread only until its record
// is queued for the store's committers.
constexpr std::size_t kStoreWorkers = 16;
constexpr std::size_t kMaxQueuedRequests = 1024;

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
    co_await serveRequests(server, stream, peer);
    co_return;
  }
  const Clock::time_point accepted = Clock::now();
  if (!co_await awaitClientHello(socket, accepted + kHeaderDeadline)) co_return;
  TLSStream stream(beast::tcp_stream(std::move(socket)), *server.TLS);
  beast::tcp_stream& tcp = stream.next_layer();
  tcp.expires_at(accepted + kHeaderDeadline);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serveRequests(server, stream, peer);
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
    // Behind a trusted proxy, many schools share its address.
    const bool unlimited = isTrustedProxy(peer, server.Settings.TrustedProxies);
    if (peer.empty() || !admitConnection(server.Connections, peer, unlimited)) continue;
    ConnectionSlot slot(server.Connections, peer);
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serveConnection(server, std::move(socket), std::move(slot), std::move(peer)),
                   asio::detached);
  }
}

std::unique_ptr<asio::ssl::context> makeTLSContext(const ServerSettings& settings) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
  context->use_certificate_chain_file(settings.TLSCert, ec);
  if (!ec) context->use_private_key_file(settings.TLSKey, asio::ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(context->native_handle()) != 1) return nullptr;
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return context;
}

// The listening socket on the first of the host's addresses that binds:
// SO_REUSEADDR, so a restart binds at once, and no SO_REUSEPORT, so a
// second collector on the same port is refused.
bool listenOn(tcp::acceptor& acceptor, const ServerSettings& settings) {
  beast::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  const auto endpoints =
      resolver.resolve(settings.Host, std::to_string(settings.Port),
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

// The signals serve() waits for: the two that stop it and SIGHUP.
sigset_t servedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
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
  const sigset_t signals = servedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int serve(const ServerSettings& settings, const ServerHandlers& handlers) {
  const sigset_t signals = servedSignals();
  std::unique_ptr<asio::ssl::context> tls;
  if (!settings.TLSCert.empty()) {
    tls = makeTLSContext(settings);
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
  LaterAnswers later;
  asio::io_context io(static_cast<int>(kIOThreads));
  tcp::acceptor acceptor(io);
  if (!listenOn(acceptor, settings)) {
    std::fprintf(stderr, "netcheck-collector: cannot listen on %s:%d\n", settings.Host.c_str(),
                 settings.Port);
    return 1;
  }
  Server server{settings, handlers, io, tls.get(), connections, workers, later};
  startWorkers(workers, kStoreWorkers, kMaxQueuedRequests);
  asio::co_spawn(io, acceptConnections(server, acceptor), asio::detached);

  std::atomic<bool> signalled = false;
  std::thread stopper([&] {
    int signalNumber = 0;
    while (sigwait(&signals, &signalNumber) == 0 && signalNumber == SIGHUP) {
      if (handlers.Reload) handlers.Reload();
    }
    signalled = true;
    asio::post(io, [&] {
      beast::error_code ec;
      acceptor.close(ec);
      io.stop();
    });
  });
  if (settings.StartLine.empty()) {
    std::fprintf(stderr, "netcheck-collector: listening on %s://%s:%d\n",
                 settings.TLSCert.empty() ? "http" : "https", settings.Host.c_str(), settings.Port);
  } else {
    std::fprintf(stderr, "netcheck-collector: %s\n", settings.StartLine.c_str());
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < kIOThreads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& thread : threads) thread.join();
  // Wakes the signal thread if the server ended on its own.
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  // The workers and the later answers post into the I/O context: they end
  // first.
  stopWorkers(workers);
  awaitLaterAnswers(later);
  return 0;
}

}  // namespace netcheck::collector
