// The collector's connection accounting: how many connections are open, in
// all and per client address, whether one more may be served, which idle
// keep-alive connection is closed to make room for it when all are in use,
// and how long an idle connection may wait for its next request. Safe from
// every I/O thread; the decisions are plain functions of the counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
  // The keep-alive connections waiting for their next request, by the
  // number each was given when it began to wait (the longest idle first),
  // with their addresses.
  std::map<std::uint64_t, std::string> Idle;
  std::uint64_t NextIdle = 1;
  // Per address, the idle connections closed to make room, counted closed
  // at once: as many releases of the address count nothing.
  std::unordered_map<std::string, std::size_t> ClosedEarly;
};

// Whether a connection was admitted, and the idle connection closed to make
// room for it (its number, 0 for none).
struct Admission {
  bool Admitted = false;
  std::uint64_t Closed = 0;
};

struct ConnectionTable {
  std::mutex Lock;
  ConnectionCounts Counts;
  // How to wake each idle connection's wait, by its number.
  std::unordered_map<std::uint64_t, std::function<void()>> Wake;
};

// The connection limit for a process that may open `descriptors` files.
std::size_t connectionLimit(std::size_t descriptors);

// Counts one more connection from the address. When every connection is in
// use, the longest idle one is counted closed to make room (Closed names
// it: it must end, and its own release later counts nothing). Refused,
// nothing counted, when the address holds its limit, or when the table is
// full and no connection is idle; `unlimited` addresses (a trusted proxy)
// are held only to the total.
Admission admitConnection(ConnectionCounts& counts, const std::string& address, bool unlimited);
// The same, and wakes the connection closed to make room; true when admitted.
bool admitConnection(ConnectionTable& table, const std::string& address, bool unlimited);

// Counts a connection of the address idle, waiting for its next request,
// and gives its number; `wake` ends its wait, from any thread.
std::uint64_t beginIdle(ConnectionCounts& counts, const std::string& address);
std::uint64_t beginIdle(ConnectionTable& table, const std::string& address,
                        std::function<void()> wake);

// Counts the idle connection busy again: false when it was closed to make
// room meanwhile (it must end then).
bool endIdle(ConnectionCounts& counts, std::uint64_t idle);
bool endIdle(ConnectionTable& table, std::uint64_t idle);

// Counts an admitted connection closed.
void releaseConnection(ConnectionCounts& counts, const std::string& address);
void releaseConnection(ConnectionTable& table, const std::string& address);

// How long an idle connection may wait for its next request now.
std::chrono::milliseconds idleTimeout(const ConnectionCounts& counts);
std::chrono::milliseconds idleTimeout(ConnectionTable& table);

}  // namespace netcheck::collector
