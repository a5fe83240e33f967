#include "collector/server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "agent/common/text.h"
#include "collector/access.h"
#include "collector/text.h"

namespace netcheck::collector {
namespace {

// Connections served at once; each keep-alive connection holds a thread.
constexpr std::size_t kThreads = 64;
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr time_t kReadTimeoutSeconds = 10;
constexpr int kBacklog = 512;

using Clock = std::chrono::steady_clock;

// When the request on this thread started, for the log line's duration.
thread_local std::optional<Clock::time_point> requestStart;
// What the handler had to say for the log line only (a store's error).
thread_local std::string requestNote;

std::string lastHeader(const httplib::Request& req, const char* name) {
  const std::size_t count = req.get_header_value_count(name);
  return count == 0 ? std::string() : req.get_header_value(name, count - 1);
}

Request fromHttplib(const httplib::Request& req, bool trustProxy) {
  Request request;
  request.Method = req.method;
  request.Path = req.path;
  for (const auto& [name, value] : req.params) request.Query.emplace(name, value);
  request.Authorization = req.get_header_value("Authorization");
  const std::string realIP = req.get_header_value("X-Real-IP");
  const std::string forwardedFor = lastHeader(req, "X-Forwarded-For");
  request.ClientIP = clientAddress(req.remote_addr, {realIP, forwardedFor}, trustProxy);
  request.ReceivedAt = utcTimeText(std::chrono::system_clock::now());
  request.Body = req.body;
  return request;
}

void toHttplib(Response response, httplib::Response& res) {
  res.status = response.Status;
  for (auto& [name, value] : response.Headers) res.set_header(name, value);
  res.set_content(std::move(response.Body), response.ContentType);
  requestNote = std::move(response.Note);
}

// Milliseconds since the request on this thread started.
double elapsedMs() {
  double ms = 0;
  if (requestStart) {
    ms = std::chrono::duration<double, std::milli>(Clock::now() - *requestStart).count();
    requestStart.reset();
  }
  return ms;
}

void logRequest(const httplib::Request& req, const httplib::Response& res, bool trustProxy,
                double ms) {
  const std::string client = clientAddress(
      req.remote_addr, {req.get_header_value("X-Real-IP"), lastHeader(req, "X-Forwarded-For")},
      trustProxy);
  std::string line = utcTimeText(std::chrono::system_clock::now()) + " " +
                     escapeForDisplay(client) + " " + escapeForDisplay(req.method) + " " +
                     escapeForDisplay(req.path) + " " + std::to_string(res.status) + " " +
                     std::to_string(res.body.size());
  char duration[32];
  std::snprintf(duration, sizeof duration, " %.1fms", ms);
  line += duration;
  if (!requestNote.empty()) {
    line += ' ';
    line += escapeForDisplay(requestNote);
  }
  requestNote.clear();
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The library listens with a backlog of 5, too short for a burst of
// schools connecting at once (their SYNs would wait a second for a retry):
// listen() again on the bound socket widens the queue.
template <class Base>
class WideBacklog : public Base {
 public:
  using Base::Base;
  void widenBacklog() { ::listen(this->svr_sock_, kBacklog); }
};

using PlainServer = WideBacklog<httplib::Server>;
using TLSServer = WideBacklog<httplib::SSLServer>;

std::unique_ptr<httplib::Server> makeServer(const CollectorOptions& options) {
  if (options.TLSCert.empty()) return std::make_unique<PlainServer>();
  return std::make_unique<TLSServer>(options.TLSCert.c_str(), options.TLSKey.c_str());
}

void widenBacklog(httplib::Server& server) {
  if (auto* plain = dynamic_cast<PlainServer*>(&server)) plain->widenBacklog();
  if (auto* tls = dynamic_cast<TLSServer*>(&server)) tls->widenBacklog();
}

void route(httplib::Server& server, const CollectorOptions& options, Collector& collector) {
  const bool trustProxy = options.TrustProxy;
  auto handler = [&collector, trustProxy](const httplib::Request& req, httplib::Response& res) {
    toHttplib(handleRequest(fromHttplib(req, trustProxy), collector), res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_logger(
      [trustProxy, &collector](const httplib::Request& req, const httplib::Response& res) {
        const double ms = elapsedMs();
        // A response with a note is one a store error failed.
        if (collector.Counters != nullptr) {
          recordRequest(*collector.Counters, req.path, res.status, ms / 1000, !requestNote.empty());
        }
        logRequest(req, res, trustProxy, ms);
      });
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

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void blockStopSignals() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int serve(const CollectorOptions& options, Collector& collector) {
  const sigset_t signals = stopSignals();

  std::unique_ptr<httplib::Server> server = makeServer(options);
  if (!server->is_valid()) {
    std::fprintf(stderr, "netcheck-collector: cannot load the TLS certificate or key\n");
    return 1;
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server->set_payload_max_length(kMaxBodySize);
  server->set_keep_alive_max_count(kKeepAliveRequests);
  server->set_read_timeout(kReadTimeoutSeconds, 0);
  // A response's head and body leave in separate writes: without this,
  // Nagle's algorithm holds the body until the client's delayed ACK.
  server->set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, with which a second collector
  // on the same port would start and take half its connections. Only
  // SO_REUSEADDR: a restart binds at once, a second collector is refused.
  server->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  route(*server, options, collector);

  if (!server->bind_to_port(options.Host, options.Port)) {
    std::fprintf(stderr, "netcheck-collector: cannot listen on %s:%d\n", options.Host.c_str(),
                 options.Port);
    return 1;
  }
  widenBacklog(*server);
  std::atomic<bool> signalled = false;
  std::thread stopper([&] {
    int signalNumber = 0;
    sigwait(&signals, &signalNumber);
    signalled = true;
    server->stop();
  });
  std::fprintf(stderr, "netcheck-collector: listening on %s://%s:%d\n",
               options.TLSCert.empty() ? "http" : "https", options.Host.c_str(), options.Port);
  server->listen_after_bind();
  // Wakes the signal thread if the server ended on its own.
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}

}  // namespace netcheck::collector
