#include "agent/server/transfer_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace netcheck {
namespace {

using std::chrono::milliseconds;

// What a callback notes, at a time counted in ms from the request's start.
enum class Event { Connect, Handshake, Request, Activity, Progress };
struct Step {
  Event event;
  int atMs;
  long long moved = 0;  // for Progress
};

Clock::time_point at(int ms) { return Clock::time_point{} + milliseconds(ms); }

TransferWatch replay(std::optional<int> deadlineMs, const std::vector<Step>& steps) {
  TransferWatch watch;
  if (deadlineMs) watch.deadline = at(*deadlineMs);
  for (const Step& step : steps) {
    switch (step.event) {
      case Event::Connect:
        watch = connectionStarted(watch);
        break;
      case Event::Handshake:
        watch = handshakeStarted(watch, at(step.atMs));
        break;
      case Event::Request:
        watch = requestStarted(watch, at(step.atMs));
        break;
      case Event::Activity:
        watch = activity(watch, at(step.atMs));
        break;
      case Event::Progress:
        watch = progressed(watch, step.moved, at(step.atMs));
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
  HttpsLimits limits;
  limits.total = milliseconds(1500);
  limits.handshake = std::chrono::seconds(1);
  limits.stall = std::chrono::seconds(2);
  struct Case {
    std::string_view what;
    std::optional<int> deadlineMs;
    std::vector<Step> steps;
    int checkAtMs;
    std::string_view want;
  };
  const Case cases[] = {
      {"connecting is not watched here", std::nullopt, {{Connect, 0}}, 100000, ""},
      {"before the deadline", 1500, {}, 1499, ""},
      {"at the deadline", 1500, {}, 1500, kTimeout},
      {"handshake at its limit", std::nullopt, {{Handshake, 0}}, 1000, ""},
      {"handshake past its limit", std::nullopt, {{Handshake, 0}}, 1001, kHandshake},
      {"a request ends the handshake", std::nullopt, {{Handshake, 0}, {Request, 500}}, 1500, ""},
      {"a request with no answer", std::nullopt, {{Request, 0}}, 2001, kStalled},
      {"an answer's bytes are activity", std::nullopt, {{Request, 0}, {Activity, 2000}}, 4000, ""},
      {"stalled after the last activity",
       std::nullopt,
       {{Request, 0}, {Activity, 2000}},
       4001,
       kStalled},
      {"moving bytes are activity",
       std::nullopt,
       {{Request, 0}, {Progress, 1000, 10}, {Progress, 2500, 20}},
       4000,
       ""},
      {"the same count is no activity",
       std::nullopt,
       {{Request, 0}, {Progress, 1000, 10}, {Progress, 2500, 10}},
       3001,
       kStalled},
      {"a new connection stops the stall watch",
       std::nullopt,
       {{Request, 0}, {Connect, 1000}},
       100000,
       ""},
      {"activity before a request starts nothing", std::nullopt, {{Activity, 0}}, 100000, ""},
      // The deadline first, then the handshake, then the stall.
      {"deadline before handshake", 1500, {{Handshake, 0}}, 2000, kTimeout},
      {"handshake before stall", std::nullopt, {{Request, 0}, {Handshake, 0}}, 3000, kHandshake},
  };
  for (const Case& c : cases) {
    TransferWatch watch = replay(c.deadlineMs, c.steps);
    EXPECT_EQ(limitPassed(watch, limits, at(c.checkAtMs)), c.want) << c.what;
    EXPECT_EQ(pastDeadline(watch, at(c.checkAtMs)), c.want == kTimeout) << c.what;
  }
}

TEST(TimeoutText, NamesTheLimitInSecondsOrMilliseconds) {
  HttpsLimits limits;
  limits.total = milliseconds(5000);
  EXPECT_EQ(timeoutText(limits), "Timeout: no answer within 5 s");
  limits.total = milliseconds(1500);
  EXPECT_EQ(timeoutText(limits), "Timeout: no answer within 1500 ms");
}

}  // namespace
}  // namespace netcheck
