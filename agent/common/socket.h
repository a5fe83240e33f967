// The socket calls the collectors share: socket addresses to and from an
// endpoint, connecting with a deadline, the local address toward a
// destination, the wait-then-retry of a non-blocking call and the datagrams
// of a netlink socket. Never throws; every socket made here is close-on-exec
// and owned by a UniqueFd.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/address.h"
#include "util/unique_fd.h"

namespace netcheck {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Where to connect: an address, the port and, for a link-local IPv6 address,
// the interface index.
struct Endpoint {
  IPAddress Address;
  uint16_t Port = 53;
  uint32_t ScopeId = 0;
};

struct SocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  int family() const { return Storage.ss_family; }
};

// The endpoint as a sockaddr_in or sockaddr_in6 (after the address's family).
SocketAddress socketAddressOf(const Endpoint& endpoint);

// The endpoint a sockaddr_in or sockaddr_in6 holds; std::nullopt for any
// other family.
std::optional<Endpoint> endpointOf(const sockaddr_storage& address);

// The local and the peer end of a socket; std::nullopt when not known.
std::optional<Endpoint> localEndpoint(int fd);
std::optional<Endpoint> peerEndpoint(int fd);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes: 0 when ready, ETIMEDOUT at the deadline, else poll's errno.
int waitReady(int fd, short events, Deadline deadline);

// The outcome of a socket call that may wait: a connect in progress, or a
// non-blocking send or recv retried until it goes through.
struct CallResult {
  ssize_t Count = 0;      // what a send or recv returned, once it went through
  bool TimedOut = false;  // the deadline passed while waiting
  int Error = 0;          // the errno of a call or wait that failed
  bool ok() const { return !TimedOut && Error == 0; }
};

// Connects `fd` (non-blocking) to `address`, waiting for a connection in
// progress until `deadline`; `Error` is the connect's errno.
CallResult connectBy(int fd, const SocketAddress& address, Deadline deadline);

// Makes `call` (a system call returning -1 with errno on failure) again
// while it fails with EINTR; its last result.
template <typename Call>
auto retryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Makes `call` (a send or recv on `fd`, returning its ssize_t) until it goes
// through: again at once after EINTR, again once `fd` is ready for `events`
// after EAGAIN, until `deadline`.
template <typename Call>
CallResult retryWhenReady(int fd, short events, Deadline deadline, Call call) {
  for (;;) {
    ssize_t n = retryOnInterrupt(call);
    if (n >= 0) return {n};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, false, errno};
    int waited = waitReady(fd, events, deadline);
    if (waited == ETIMEDOUT) return {0, true, 0};
    if (waited != 0) return {0, false, waited};
  }
}

// The local address the kernel picks for traffic to `destination`, found by
// connecting a UDP socket to it (which sends nothing); std::nullopt when it
// has no route.
std::optional<IPAddress> localAddressToward(const Endpoint& destination);

// A netlink socket bound to a port id the kernel chose, and that id.
struct NetlinkSocket {
  UniqueFd Fd;
  uint32_t PortId = 0;
};

// A netlink socket of `protocol` (NETLINK_ROUTE, ...); std::nullopt when it
// cannot be made or bound.
std::optional<NetlinkSocket> openNetlinkSocket(int protocol);

// Sends `message` to the kernel as one datagram; false unless it went whole.
bool sendToKernel(int fd, std::span<const unsigned char> message);

// Receives one datagram whole, whatever its size; std::nullopt on an error
// or an empty datagram.
std::optional<std::vector<unsigned char>> receiveDatagram(int fd);

}  // namespace netcheck
