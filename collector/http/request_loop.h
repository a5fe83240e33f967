// The requests of one connection, read and answered one after the other
// (their answers go out in the same order), for the collector's server:
// every wait has a deadline, a request that needs the store is answered on
// a store worker, every other on the connection's own I/O thread. Plain
// and TLS connections are compiled apart, for the build's sake.
#pragma once

// clang-format off
// Before Boost 1.74's coroutine header, which uses std::exchange without
// including it.
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <string>

#include "collector/http/connection_limits.h"
#include "collector/http/worker_pool.h"
#include "collector/options.h"
#include "collector/web/handlers.h"

namespace netcheck::collector {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A connection's first request (and its TLS handshake) and every later
// request's header section, from its first byte, have this long in all.
constexpr std::chrono::seconds kHeaderDeadline{10};

struct Server {
  const CollectorOptions& Options;
  Collector& Handlers;
  asio::io_context& IO;
  asio::ssl::context* TLS;  // null for plain HTTP
  ConnectionTable& Connections;
  WorkerPool& Workers;
};

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Serves the connection's requests until it ends, fails, idles past its
// time or has served its number; `peer` is its address as text.
asio::awaitable<void> serveRequests(Server& server, beast::tcp_stream& stream,
                                    const std::string& peer);
asio::awaitable<void> serveRequests(Server& server, TLSStream& stream, const std::string& peer);

}  // namespace netcheck::collector
