// The collector's connection accounting: how many connections are open, in
// all and per client address, whether one more may be served, and how long
// an idle keep-alive connection may wait for its next request. Safe from
// every I/O thread; the decisions are plain functions of the counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace netcheck::collector {

// Connections served at once when the descriptor limit allows it.
inline constexpr std::size_t kMaxConnections = 4096;
// Descriptors kept free of connections: the store's, the log's, the
// listening socket's and those a TLS library may open.
inline constexpr std::size_t kReservedDescriptors = 64;
// Connections one client address may hold at once.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;
// An idle keep-alive connection waits this long for its next request, and
// only kBusyIdleTimeout while more than three quarters of the connections
// are in use.
inline constexpr std::chrono::milliseconds kIdleTimeout{5000};
inline constexpr std::chrono::milliseconds kBusyIdleTimeout{1000};

struct ConnectionCounts {
  std::size_t Limit = kMaxConnections;  // all connections
  std::size_t PerAddressLimit = kMaxConnectionsPerAddress;
  std::size_t Open = 0;
  std::unordered_map<std::string, std::size_t> ByAddress;  // only addresses with some open
};

struct ConnectionTable {
  std::mutex Lock;
  ConnectionCounts Counts;
};

// The connection limit for a process that may open `descriptors` files.
std::size_t connectionLimit(std::size_t descriptors);

// Counts one more connection from the address and gives true, or gives
// false and counts nothing when the table is full or the address holds its
// limit; `unlimited` addresses (a trusted proxy) are held only to the total.
bool admitConnection(ConnectionCounts& counts, const std::string& address, bool unlimited);
bool admitConnection(ConnectionTable& table, const std::string& address, bool unlimited);

// Counts an admitted connection closed.
void releaseConnection(ConnectionCounts& counts, const std::string& address);
void releaseConnection(ConnectionTable& table, const std::string& address);

// How long an idle connection may wait for its next request now.
std::chrono::milliseconds idleTimeout(const ConnectionCounts& counts);
std::chrono::milliseconds idleTimeout(ConnectionTable& table);

}  // namespace netcheck::collector
