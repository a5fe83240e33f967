// The HTTP(S) server around the handlers: it copies each request in, the
// response out, and writes one log line per request to standard error
// (time, client, method, path, status, bytes, ms, note). Every connection
// waits under a deadline and within limits (header section 10 s and 64 KiB,
// body 1 MiB, idle keep-alive 5 s, connections in all and per address), so
// that slow or silent clients cost a socket each and stall no one; requests
// that touch the store run on worker threads, /api/ip never waits for them.
// Runs until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <string>

#include "collector/options.h"
#include "collector/web/handlers.h"

namespace netcheck::collector {

// The time as the store and the log write it: "2026-12-16T10:07:00.123Z".
std::string utcTimeText(std::chrono::system_clock::time_point time);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it
// starts later, and ignores SIGPIPE. Called first thing in main: serve()
// takes the stop signals with sigwait on a thread of its own.
void blockStopSignals();

// Serves until a stop signal arrives. Returns the exit status: 0 after a
// stop signal, 1 when the address cannot be bound or TLS cannot be set up.
int serve(const CollectorOptions& options, Collector& collector);

}  // namespace netcheck::collector
