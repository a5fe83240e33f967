/*
 * Pure functions over a TransferWatch value: each event function takes a copy, records a time
 * point and returns it. limitPassed then compares those points with HttpsLimits. HandshakeStart is
 * set while a handshake runs and cleared when the request starts. LastActivity is cleared for each
 * new connection and set when the request starts, so the stall check runs only once a request is
 * under way.
 */
#include "agent/server/transfer_watch.h"

#include <string_view>

namespace netcheck {
namespace {

// The causes, worded as the client words them for every limit of its own.
constexpr std::string_view kHandshakeTimeout = "TLS handshake timeout";
constexpr std::string_view kStalledPrefix = "Stalled: nothing sent or received for ";
constexpr std::string_view kTimeoutPrefix = "Timeout: no answer within ";

// "60 s", or "1500 ms" for a limit of no whole seconds.
std::string durationText(std::chrono::milliseconds limit) {
  // 60000 ms gives "60 s", 1500 ms gives "1500 ms", and 0 gives "0 s".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

TransferWatch connectionStarted(TransferWatch watch) {
  watch.LastActivity.reset();
  return watch;
}

TransferWatch handshakeStarted(TransferWatch watch, Clock::time_point now) {
  watch.HandshakeStart = now;
  return watch;
}

TransferWatch requestStarted(TransferWatch watch, Clock::time_point now) {
  watch.HandshakeStart.reset();
  watch.LastActivity = now;
  return watch;
}

TransferWatch activity(TransferWatch watch, Clock::time_point now) {
  // Activity before requestStarted is ignored, so connecting and handshakes never restart the
  // stall clock.
  if (watch.LastActivity) watch.LastActivity = now;
  return watch;
}

TransferWatch progressed(TransferWatch watch, long long moved, Clock::time_point now) {
  // An unchanged count is no activity; because Moved starts at -1, the first report of any count
  // is.
  if (moved == watch.Moved) return watch;
  watch.Moved = moved;
  return activity(watch, now);
}

bool pastDeadline(const TransferWatch& watch, Clock::time_point now) {
  // Without a deadline this is never true; the deadline has come at the exact instant (>=), while
  // the handshake and stall checks below need strict excess.
  return watch.Deadline && now >= *watch.Deadline;
}

std::string limitPassed(const TransferWatch& watch, const HttpsLimits& limits,
                        Clock::time_point now) {
  // The checks run in order, so when several limits have passed the overall deadline's text wins.
  if (pastDeadline(watch, now)) return timeoutText(limits);
  if (watch.HandshakeStart && now - *watch.HandshakeStart > limits.Handshake) {
    return std::string(kHandshakeTimeout);
  }
  if (watch.LastActivity && now - *watch.LastActivity > limits.Stall) {
    return std::string(kStalledPrefix) + durationText(limits.Stall);
  }
  return "";
}

std::string timeoutText(const HttpsLimits& limits) {
  return std::string(kTimeoutPrefix) + durationText(limits.Total);
}

}  // namespace netcheck
