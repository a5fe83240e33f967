// The HTTPS client's own time limits over one request (HttpsLimits), as pure
// functions of time points: the whole request's deadline, each TLS
// handshake's limit, and the stall limit once a request is under way.
// libcurl's callbacks in https_client.cpp note what happens; limitPassed
// tells when to end the transfer and words the cause. Never throws.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent/server/https_client.h"

namespace netcheck {

using Clock = std::chrono::steady_clock;

struct TransferWatch {
  std::optional<Clock::time_point> Deadline;        // of the whole request; none: no limit
  std::optional<Clock::time_point> HandshakeStart;  // a TLS handshake is under way
  std::optional<Clock::time_point> LastActivity;    // a request is under way
  long long Moved = -1;                             // bytes sent and received, as last seen
};

// A socket for a new connection is made: connecting is bounded by the
// connect limit, not the stall limit.
TransferWatch connectionStarted(TransferWatch watch);

// A TLS handshake starts at `now`.
TransferWatch handshakeStarted(TransferWatch watch, Clock::time_point now);

// The connection is ready and a request goes out at `now`: every handshake
// is over, and from here on the stall limit applies.
TransferWatch requestStarted(TransferWatch watch, Clock::time_point now);

// Something of the answer arrived at `now`.
TransferWatch activity(TransferWatch watch, Clock::time_point now);

// libcurl's count of bytes sent and received at `now`: activity when it
// changed.
TransferWatch progressed(TransferWatch watch, long long moved, Clock::time_point now);

// Whether the whole request's deadline has come at `now`.
bool pastDeadline(const TransferWatch& watch, Clock::time_point now);

// The cause when one of the limits has passed at `now`, first the whole
// request's, then the handshake's, then the stall limit; empty text while
// none has.
std::string limitPassed(const TransferWatch& watch, const HttpsLimits& limits,
                        Clock::time_point now);

// The cause when the request's overall limit has passed: "Timeout: no answer
// within 5 s", or "... 1500 ms" for a limit of no whole seconds.
std::string timeoutText(const HttpsLimits& limits);

}  // namespace netcheck
