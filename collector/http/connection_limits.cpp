#include "collector/http/connection_limits.h"

#include <algorithm>

namespace netcheck::collector {

std::size_t connectionLimit(std::size_t descriptors) {
  if (descriptors <= 2 * kReservedDescriptors) return kReservedDescriptors;
  return std::min(kMaxConnections, descriptors - kReservedDescriptors);
}

bool admitConnection(ConnectionCounts& counts, const std::string& address, bool unlimited) {
  if (counts.Open >= counts.Limit) return false;
  const auto it = counts.ByAddress.find(address);
  const std::size_t held = it == counts.ByAddress.end() ? 0 : it->second;
  if (!unlimited && held >= counts.PerAddressLimit) return false;
  ++counts.Open;
  ++counts.ByAddress[address];
  return true;
}

bool admitConnection(ConnectionTable& table, const std::string& address, bool unlimited) {
  std::lock_guard lock(table.Lock);
  return admitConnection(table.Counts, address, unlimited);
}

void releaseConnection(ConnectionCounts& counts, const std::string& address) {
  const auto it = counts.ByAddress.find(address);
  if (it == counts.ByAddress.end()) return;
  --counts.Open;
  if (--it->second == 0) counts.ByAddress.erase(it);
}

void releaseConnection(ConnectionTable& table, const std::string& address) {
  std::lock_guard lock(table.Lock);
  releaseConnection(table.Counts, address);
}

std::chrono::milliseconds idleTimeout(const ConnectionCounts& counts) {
  return counts.Open * 4 > counts.Limit * 3 ? kBusyIdleTimeout : kIdleTimeout;
}

std::chrono::milliseconds idleTimeout(ConnectionTable& table) {
  std::lock_guard lock(table.Lock);
  return idleTimeout(table.Counts);
}

}  // namespace netcheck::collector
