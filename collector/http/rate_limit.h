// Rate limits by token bucket: one bucket's rule and state as plain data,
// taking a token as a pure function of the time, and a bounded table of
// buckets per client address (its address group) for the submissions.
// The clock is passed in; nothing here fails: a table with no room refuses.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace netcheck::collector {

using LimitClock = std::chrono::steady_clock;

// Tokens come back at PerSecond up to Burst; a request takes one. A rule
// with PerSecond 0 limits nothing.
struct BucketRule {
  double PerSecond = 0;
  double Burst = 0;
};

// A bucket; a new one is full.
struct TokenBucket {
  double Tokens = 0;
  LimitClock::time_point Updated{};
};

// The submissions' default: 600 an hour with bursts of 300, so that a
// county's 300 schools behind one NAT address may all send within minutes
// and send again through the morning.
inline constexpr BucketRule kDefaultSubmitRule{600.0 / 3600, 300};

// Buckets kept at most. A bucket that has filled up again is the same as
// none and goes first; the table never drops an address that is refused
// now (under one token), so a full table of those refuses newcomers.
inline constexpr std::size_t kLimitedAddresses = 16384;

// A rule's bucket after it refilled until `now`.
TokenBucket refilled(const TokenBucket& bucket, const BucketRule& rule, LimitClock::time_point now);

// Takes a token at `now`: std::nullopt when one was there; else the whole
// seconds until one is (at least 1), and the bucket keeps what it had.
std::optional<long> takeToken(TokenBucket& bucket, const BucketRule& rule,
                              LimitClock::time_point now);

// "N/hour", "N/minute" or "N/second" (N a whole number from 1), or "off":
// a rule of that rate (Burst left 0 for the caller); std::nullopt when the
// text is none of these.
std::optional<double> parseRate(std::string_view text);

// The submissions' buckets by address group. Safe from every request thread.
struct AddressBuckets {
  BucketRule Rule = kDefaultSubmitRule;
  std::size_t Capacity = kLimitedAddresses;
  std::mutex Lock;
  std::unordered_map<std::string, TokenBucket> Buckets;
};

// Takes a token from the group's bucket: std::nullopt when the request may
// go on, else the seconds until it may (for Retry-After).
std::optional<long> takeSubmitToken(AddressBuckets& buckets, const std::string& group,
                                    LimitClock::time_point now);

}  // namespace netcheck::collector
