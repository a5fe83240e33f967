// The requests of one connection, read and answered one after the other
// (their answers go out in the same order), for the collector's server:
// every wait has a deadline, a request that needs the store is answered on
// a store worker, every other on the connection's own I/O thread. One loop
// for plain and TLS connections, a template over the stream, compiled for
// both in request_loop.cpp.
#pragma once

// clang-format off
// Before Boost 1.74's coroutine header, which uses std::exchange without
// including it.
#include <utility>
// clang-format on
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "collector/http/connection_limits.h"
#include "collector/http/server.h"
#include "collector/http/worker_pool.h"

namespace netcheck::collector {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A connection's first request (and its TLS handshake) and every later
// request's header section, from its first byte, have this long in all.
constexpr std::chrono::seconds kHeaderDeadline{10};

// The answers that come later (Response::Later) still to be given: the
// server waits for them before its I/O context goes, for each is posted
// into it.
struct LaterAnswers {
  std::mutex Lock;
  std::condition_variable Given;
  std::size_t Waiting = 0;
};

// Waits until every answer that comes later has been given.
void awaitLaterAnswers(LaterAnswers& answers);

struct Server {
  const ServerSettings& Settings;
  const ServerHandlers& Handlers;
  asio::io_context& IO;
  asio::ssl::context* TLS;  // null for plain HTTP
  ConnectionTable& Connections;
  WorkerPool& Workers;
  LaterAnswers& Later;
};

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// Serves the connection's requests until it ends, fails, idles past its
// time or has served its number; `peer` is its address as text. Stream is
// beast::tcp_stream or TLSStream (after its handshake).
template <class Stream>
asio::awaitable<void> serveRequests(Server& server, Stream& stream, const std::string& peer);

extern template asio::awaitable<void> serveRequests(Server&, beast::tcp_stream&,
                                                    const std::string&);
extern template asio::awaitable<void> serveRequests(Server&, TLSStream&, const std::string&);

}  // namespace netcheck::collector
