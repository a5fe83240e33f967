#include "collector/http/login_throttle.h"

#include <algorithm>
#include <vector>

#include "collector/http/access.h"

namespace netcheck::collector {
namespace {

// The wait after the address's latest failure: none for the free ones, then
// the first wait, doubling up to the longest.
ThrottleClock::duration waitAfter(int failures) {
  int beyond = failures - kFreeLoginFailures;
  if (beyond <= 0) return ThrottleClock::duration::zero();
  auto wait = std::chrono::duration_cast<ThrottleClock::duration>(kFirstLoginWait);
  for (int i = 1; i < beyond && wait < kLongestLoginWait; ++i) wait *= 2;
  return std::min<ThrottleClock::duration>(wait, kLongestLoginWait);
}

// Makes room for one more address: of those that wait no more, the oldest
// (by their last failure) go, down to seven eighths of the table, so that
// a stream of new addresses does not sort it for each. False when every
// address remembered waits now.
bool makeRoom(LoginThrottle& throttle, ThrottleClock::time_point now) {
  auto& table = throttle.Addresses;
  if (table.size() < kThrottledAddresses) return true;
  std::vector<std::pair<ThrottleClock::time_point, std::string>> free;
  for (const auto& [group, entry] : table) {
    if (entry.WaitUntil <= now) free.emplace_back(entry.LastFailure, group);
  }
  const std::size_t target = kThrottledAddresses - kThrottledAddresses / 8;
  const std::size_t drop = std::min(free.size(), table.size() - std::min(table.size(), target));
  std::partial_sort(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(drop), free.end());
  for (std::size_t i = 0; i < drop; ++i) table.erase(free[i].second);
  return table.size() < kThrottledAddresses;
}

}  // namespace

std::optional<long> loginWait(LoginThrottle& throttle, const std::string& address,
                              ThrottleClock::time_point now) {
  const std::string group = addressGroup(address);
  std::lock_guard lock(throttle.Lock);
  auto found = throttle.Addresses.find(group);
  if (found == throttle.Addresses.end() || found->second.WaitUntil <= now) return std::nullopt;
  auto left = found->second.WaitUntil - now;
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  return static_cast<long>(seconds.count());
}

std::optional<long> takePasswordCheck(LoginThrottle& throttle, ThrottleClock::time_point now) {
  std::lock_guard lock(throttle.Lock);
  return takeToken(throttle.Checks, kPasswordCheckRule, now);
}

void noteLoginFailure(LoginThrottle& throttle, const std::string& address,
                      ThrottleClock::time_point now) {
  const std::string group = addressGroup(address);
  std::lock_guard lock(throttle.Lock);
  if (!throttle.Addresses.contains(group) && !makeRoom(throttle, now)) return;
  LoginThrottle::Address& entry = throttle.Addresses[group];
  ++entry.Failures;
  entry.WaitUntil = now + waitAfter(entry.Failures);
  entry.LastFailure = now;
}

void noteLoginSuccess(LoginThrottle& throttle, const std::string& address) {
  const std::string group = addressGroup(address);
  std::lock_guard lock(throttle.Lock);
  throttle.Addresses.erase(group);
}

}  // namespace netcheck::collector
