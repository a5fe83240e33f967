#include "collector/http/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/text.h"

namespace netcheck::collector {
namespace {

bool limitsNothing(const BucketRule& rule) { return rule.PerSecond <= 0; }

// Whole seconds until the bucket holds a token again, at least 1.
long secondsUntilToken(const TokenBucket& bucket, const BucketRule& rule) {
  const double seconds = std::ceil((1.0 - bucket.Tokens) / rule.PerSecond);
  return std::max(1L, static_cast<long>(std::min(seconds, 1e9)));
}

// Makes room for one more bucket: those full again go first (nothing is
// lost with them), then the fullest of those that still hold a token,
// down to seven eighths of the capacity, so that a stream of newcomers
// does not sort the table for each. False when every bucket is refusing.
bool makeRoom(AddressBuckets& buckets, LimitClock::time_point now) {
  auto& table = buckets.Buckets;
  if (table.size() < buckets.Capacity) return true;
  std::erase_if(table, [&](const auto& entry) {
    return refilled(entry.second, buckets.Rule, now).Tokens >= buckets.Rule.Burst;
  });
  if (table.size() < buckets.Capacity) return true;
  std::vector<std::pair<double, std::string>> spare;
  for (const auto& [group, bucket] : table) {
    const double tokens = refilled(bucket, buckets.Rule, now).Tokens;
    if (tokens >= 1) spare.emplace_back(tokens, group);
  }
  const std::size_t target = buckets.Capacity - buckets.Capacity / 8;
  const std::size_t drop = std::min(spare.size(), table.size() - std::min(table.size(), target));
  std::partial_sort(spare.begin(), spare.begin() + static_cast<std::ptrdiff_t>(drop), spare.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < drop; ++i) table.erase(spare[i].second);
  return table.size() < buckets.Capacity;
}

}  // namespace

TokenBucket refilled(const TokenBucket& bucket, const BucketRule& rule,
                     LimitClock::time_point now) {
  if (now <= bucket.Updated) return bucket;
  const double seconds = std::chrono::duration<double>(now - bucket.Updated).count();
  return {std::min(rule.Burst, bucket.Tokens + seconds * rule.PerSecond), now};
}

std::optional<long> takeToken(TokenBucket& bucket, const BucketRule& rule,
                              LimitClock::time_point now) {
  if (limitsNothing(rule)) return std::nullopt;
  bucket = refilled(bucket, rule, now);
  if (bucket.Tokens < 1) return secondsUntilToken(bucket, rule);
  bucket.Tokens -= 1;
  return std::nullopt;
}

std::optional<double> parseRate(std::string_view text) {
  if (text == "off") return 0.0;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto count = parseWholeNumber<std::int64_t>(text.substr(0, slash), 1, 1'000'000'000);
  if (!count) return std::nullopt;
  const std::string_view unit = text.substr(slash + 1);
  const double n = static_cast<double>(*count);
  if (unit == "second") return n;
  if (unit == "minute") return n / 60;
  if (unit == "hour") return n / 3600;
  return std::nullopt;
}

std::optional<long> takeSubmitToken(AddressBuckets& buckets, const std::string& group,
                                    LimitClock::time_point now) {
  if (limitsNothing(buckets.Rule)) return std::nullopt;
  std::lock_guard lock(buckets.Lock);
  auto found = buckets.Buckets.find(group);
  if (found == buckets.Buckets.end()) {
    if (!makeRoom(buckets, now)) return secondsUntilToken({0, now}, buckets.Rule);
    found = buckets.Buckets.emplace(group, TokenBucket{buckets.Rule.Burst, now}).first;
  }
  return takeToken(found->second, buckets.Rule, now);
}

}  // namespace netcheck::collector
