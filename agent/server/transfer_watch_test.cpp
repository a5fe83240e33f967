/*
 * Tests the timing watch over one HTTPS transfer. replay feeds a scripted list of callback events
 * into a TransferWatch, assigning each helper's result back into the watch, and the test then asks
 * at a chosen time which limit has passed, if any. The cases fix the order of the checks: the
 * overall deadline is reported first, then the handshake limit, then the stall limit. pastDeadline
 * must agree exactly with the cases that expect the timeout message.
 */
#include "agent/server/transfer_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

using std::chrono::milliseconds;

// What a callback notes, at a time counted in ms from the request's start.
enum class Event { kConnect, kHandshakeStart, kRequestStart, kActivity, kProgress };
// AtMs is ignored for kConnect, because connectionStarted takes no time. Moved is read only by
// kProgress, as a byte count.
struct Step {
  netcheck::Event Event;
  int AtMs;
  long long Moved = 0;  // for kProgress
};

// Times are offsets from the clock's epoch, so at(1500) lies 1500 ms after at(0), and a deadline
// built with at() is compared on the same scale.
Clock::time_point at(int ms) { return Clock::time_point{} + milliseconds(ms); }

TransferWatch replay(std::optional<int> deadlineMs, const std::vector<Step>& steps) {
  TransferWatch watch;
  // Without a deadline the watch keeps the Deadline of a default TransferWatch. Cases that expect
  // no timeout at 100000 ms depend on that default never passing.
  if (deadlineMs) watch.Deadline = at(*deadlineMs);
  for (const Step& step : steps) {
    switch (step.Event) {
      case Event::kConnect:
        watch = connectionStarted(watch);
        break;
      case Event::kHandshakeStart:
        watch = handshakeStarted(watch, at(step.AtMs));
        break;
      case Event::kRequestStart:
        watch = requestStarted(watch, at(step.AtMs));
        break;
      case Event::kActivity:
        watch = activity(watch, at(step.AtMs));
        break;
      case Event::kProgress:
        watch = progressed(watch, step.Moved, at(step.AtMs));
        break;
    }
  }
  return watch;
}

TEST(LimitPassed, WatchesTheDeadlineTheHandshakeAndStalls) {
  using enum Event;
  constexpr std::string_view kTimeout = "Timeout: no answer within 1500 ms";
  constexpr std::string_view kHandshake = "TLS handshake timeout";
  constexpr std::string_view kStalled = "Stalled: nothing sent or received for 2 s";
  // The boundaries differ by limit. The deadline counts as passed at exactly 1500 ms. The
  // handshake (1000 ms) and stall (2000 ms) limits pass only one millisecond beyond, as the
  // 1000/1001 and 4000/4001 case pairs show.
  HttpsLimits limits;
  limits.Total = milliseconds(1500);
  limits.Handshake = std::chrono::seconds(1);
  limits.Stall = std::chrono::seconds(2);
  struct Case {
    std::string_view What;
    std::optional<int> DeadlineMs;
    std::vector<Step> Steps;
    int CheckAtMs;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"connecting is not watched here", std::nullopt, {{kConnect, 0}}, 100000, ""},
      {"before the deadline", 1500, {}, 1499, ""},
      {"at the deadline", 1500, {}, 1500, kTimeout},
      {"handshake at its limit", std::nullopt, {{kHandshakeStart, 0}}, 1000, ""},
      {"handshake past its limit", std::nullopt, {{kHandshakeStart, 0}}, 1001, kHandshake},
      {"a request ends the handshake", std::nullopt, {{kHandshakeStart, 0}, {kRequestStart, 500}}, 1500, ""},
      {"a request with no answer", std::nullopt, {{kRequestStart, 0}}, 2001, kStalled},
      {"an answer's bytes are activity", std::nullopt, {{kRequestStart, 0}, {kActivity, 2000}}, 4000, ""},
      {"stalled after the last activity", std::nullopt, {{kRequestStart, 0}, {kActivity, 2000}}, 4001, kStalled},
      {"moving bytes are activity", std::nullopt, {{kRequestStart, 0}, {kProgress, 1000, 10}, {kProgress, 2500, 20}}, 4000, ""},
      {"the same count is no activity", std::nullopt, {{kRequestStart, 0}, {kProgress, 1000, 10}, {kProgress, 2500, 10}}, 3001, kStalled},
      {"a new connection stops the stall watch", std::nullopt, {{kRequestStart, 0}, {kConnect, 1000}}, 100000, ""},
      {"activity before a request starts nothing", std::nullopt, {{kActivity, 0}}, 100000, ""},
      // The deadline first, then the handshake, then the stall.
      {"deadline before handshake", 1500, {{kHandshakeStart, 0}}, 2000, kTimeout},
      {"handshake before stall", std::nullopt, {{kRequestStart, 0}, {kHandshakeStart, 0}}, 3000, kHandshake},
  };
  // clang-format on
  for (const Case& c : cases) {
    TransferWatch watch = replay(c.DeadlineMs, c.Steps);
    EXPECT_EQ(limitPassed(watch, limits, at(c.CheckAtMs)), c.Want) << c.What;
    // pastDeadline must hold only in the timeout cases, so a handshake or stall message never
    // implies that the deadline has passed.
    EXPECT_EQ(pastDeadline(watch, at(c.CheckAtMs)), c.Want == kTimeout) << c.What;
  }
}

// 5000 ms divides into whole seconds and is shown as "5 s". 1500 ms does not, so it stays in
// milliseconds.
TEST(TimeoutText, NamesTheLimitInSecondsOrMilliseconds) {
  HttpsLimits limits;
  limits.Total = milliseconds(5000);
  EXPECT_EQ(timeoutText(limits), "Timeout: no answer within 5 s");
  limits.Total = milliseconds(1500);
  EXPECT_EQ(timeoutText(limits), "Timeout: no answer within 1500 ms");
}

}  // namespace
}  // namespace netcheck
