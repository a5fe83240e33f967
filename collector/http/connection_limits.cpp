/*
 * Keeps count of open connections, in all and per client address, and decides whether a new one is
 * admitted, closing the longest idle keep-alive connection to make room when all are in use. Each
 * decision is a function on ConnectionCounts. The ConnectionTable overloads take its lock and keep
 * a wake callback for each idle connection. A connection closed to make room is uncounted at once
 * and noted in ClosedEarly, so its own later release does not uncount it a second time.
 */
#include "collector/http/connection_limits.h"

#include <algorithm>

namespace netcheck::collector {
namespace {

// One connection of the address less in the counts.
void uncount(ConnectionCounts& counts, const std::string& address) {
  // Releasing an address with no count changes nothing, so a stray release cannot push Open below
  // the real number.
  const auto it = counts.ByAddress.find(address);
  if (it == counts.ByAddress.end()) return;
  --counts.Open;
  if (--it->second == 0) counts.ByAddress.erase(it);
}

}  // namespace

std::size_t connectionLimit(std::size_t descriptors) {
  // For example, 1024 descriptors give 960 and 100 give 64, because at most 128 would leave fewer
  // connections than the reserve.
  if (descriptors <= 2 * kReservedDescriptors) return kReservedDescriptors;
  return std::min(kMaxConnections, descriptors - kReservedDescriptors);
}

Admission admitConnection(ConnectionCounts& counts, const std::string& address, bool unlimited) {
  const auto it = counts.ByAddress.find(address);
  const std::size_t held = it == counts.ByAddress.end() ? 0 : it->second;
  // The refusal returns before anything is closed, so an address at its own limit never takes
  // another address's idle connection.
  if (!unlimited && held >= counts.PerAddressLimit) return {};
  Admission admission;
  if (counts.Open >= counts.Limit) {
    if (counts.Idle.empty()) return {};
    // Idle numbers only grow, so the map's first entry is the longest idle.
    const auto oldest = counts.Idle.begin();
    admission.Closed = oldest->first;
    uncount(counts, oldest->second);
    ++counts.ClosedEarly[oldest->second];
    counts.Idle.erase(oldest);
  }
  ++counts.Open;
  ++counts.ByAddress[address];
  admission.Admitted = true;
  return admission;
}

bool admitConnection(ConnectionTable& table, const std::string& address, bool unlimited) {
  std::function<void()> wake;
  Admission admission;
  {
    std::lock_guard lock(table.Lock);
    admission = admitConnection(table.Counts, address, unlimited);
    if (admission.Closed != 0) {
      const auto it = table.Wake.find(admission.Closed);
      if (it != table.Wake.end()) {
        wake = std::move(it->second);
        table.Wake.erase(it);
      }
    }
  }
  // The callback runs after the lock is released, so it may call back into the table.
  if (wake) wake();
  return admission.Admitted;
}

void releaseConnection(ConnectionCounts& counts, const std::string& address) {
  // A release matching an early close is absorbed here; the connection was already uncounted when
  // it was closed.
  if (const auto early = counts.ClosedEarly.find(address); early != counts.ClosedEarly.end()) {
    if (--early->second == 0) counts.ClosedEarly.erase(early);
    return;
  }
  uncount(counts, address);
}

void releaseConnection(ConnectionTable& table, const std::string& address) {
  std::lock_guard lock(table.Lock);
  releaseConnection(table.Counts, address);
}

std::uint64_t beginIdle(ConnectionCounts& counts, const std::string& address) {
  const std::uint64_t idle = counts.NextIdle++;
  counts.Idle.emplace(idle, address);
  return idle;
}

std::uint64_t beginIdle(ConnectionTable& table, const std::string& address,
                        std::function<void()> wake) {
  std::lock_guard lock(table.Lock);
  const std::uint64_t idle = beginIdle(table.Counts, address);
  table.Wake.emplace(idle, std::move(wake));
  return idle;
}

bool endIdle(ConnectionCounts& counts, std::uint64_t idle) { return counts.Idle.erase(idle) == 1; }

bool endIdle(ConnectionTable& table, std::uint64_t idle) {
  // This is declared before the lock_guard, so it is destroyed after the lock is released.
  std::function<void()> wake;  // destroyed outside the lock
  std::lock_guard lock(table.Lock);
  if (const auto it = table.Wake.find(idle); it != table.Wake.end()) {
    wake = std::move(it->second);
    table.Wake.erase(it);
  }
  return endIdle(table.Counts, idle);
}

std::chrono::milliseconds idleTimeout(const ConnectionCounts& counts) {
  // This is Open/Limit > 3/4 in integers. With Limit 100, 75 open keeps 5 s and 76 open gives 1 s.
  return counts.Open * 4 > counts.Limit * 3 ? kBusyIdleTimeout : kIdleTimeout;
}

std::chrono::milliseconds idleTimeout(ConnectionTable& table) {
  std::lock_guard lock(table.Lock);
  return idleTimeout(table.Counts);
}

}  // namespace netcheck::collector
