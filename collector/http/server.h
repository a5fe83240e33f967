// The HTTP(S) server around the handlers: it copies each request in, the
// response out, and writes one log line per request to standard error
// (time, client, method, path, status, bytes, ms, note). Every connection
// waits under a deadline and within limits (header section 10 s and 64 KiB,
// body 1 MiB, idle keep-alive 5 s, connections in all and per address), so
// that slow or silent clients cost a socket each and stall no one; requests
// that touch the store run on worker threads, /api/ip never waits for them.
// Runs until SIGINT or SIGTERM; SIGHUP asks the layer above to reload.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/http/message.h"

namespace netcheck::collector {

// Where and how the server listens.
struct ServerSettings {
  std::string Host = "127.0.0.1";
  int Port = 8080;
  std::string TLSCert;  // both or neither: HTTPS, else plain HTTP
  std::string TLSKey;
  // Peers whose X-Real-IP / X-Forwarded-For name the client (canonical
  // addresses); empty: none.
  std::vector<std::string> TrustedProxies = {};
  // Written to standard error once the socket listens; empty: "listening
  // on SCHEME://HOST:PORT".
  std::string StartLine;
};

// What the server asks of the layer above it. Answer and StoreUnavailable
// may throw (out of memory): the request then gets 500.
struct ServerHandlers {
  std::function<Response(const Request&)> Answer;
  // True when answering a request for this path may wait for the store: it
  // is answered on a store worker (and so is each later piece of a streamed
  // answer), every other on the I/O thread.
  std::function<bool(std::string_view path)> NeedsStore;
  // The answer when no store worker took the request in time.
  std::function<Response(std::string error)> StoreUnavailable;
  // Told of every request once its answer is out or failed (storeError:
  // a store error failed it, its answer carried a note); unset: nothing
  // counted.
  std::function<void(std::string_view path, int status, double seconds, bool storeError)> Finished =
      {};
  // Called on the signal thread for each SIGHUP; it must return soon (the
  // work goes to a thread of its own). Unset: SIGHUP is ignored.
  std::function<void()> Reload = {};
};

// The time as the store and the log write it: "2026-12-16T10:07:00.123Z".
std::string utcTimeText(std::chrono::system_clock::time_point time);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
// it starts later, and ignores SIGPIPE. Called first thing in main: serve()
// takes these signals with sigwait on a thread of its own (a SIGHUP before
// it serves, or in a run that does not serve, waits unseen).
void blockStopSignals();

// Serves until a stop signal arrives. Returns the exit status: 0 after a
// stop signal, 1 when the address cannot be bound or TLS cannot be set up.
int serve(const ServerSettings& settings, const ServerHandlers& handlers);

}  // namespace netcheck::collector
