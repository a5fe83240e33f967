/*
 * Converts between Endpoint and sockaddr forms and runs the socket calls that may wait. connectBy
 * and the header's retryWhenReady wait through waitReady, which polls in slices of at most a
 * minute until a Deadline. localAddressToward learns the source address from a connected UDP
 * socket. The netlink helpers open a socket on a kernel-chosen port id, send one whole request to
 * the kernel and receive each reply datagram whole.
 */
#include "agent/common/socket.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>

namespace netcheck {
namespace {

// The longest single poll: a longer wait is made of several.
constexpr int kMaxPollMilliseconds = 60000;

// One end of a socket as getsockname or getpeername gives it.
std::optional<Endpoint> socketEnd(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  // The storage is zeroed and the length covers the whole structure, so the call can fill in any
  // family; endpointOf then gives std::nullopt for anything but IPv4 and IPv6.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (get(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return endpointOf(address);
}

}  // namespace

SocketAddress socketAddressOf(const Endpoint& endpoint) {
  SocketAddress address;
  // Any family other than AF_INET is built as sockaddr_in6, and Length is set to the size of the
  // structure actually filled, which connect needs.
  if (endpoint.Address.Family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address.Storage);
    in.sin_family = AF_INET;
    // Network byte order: port 53 is stored as the bytes 00 35.
    in.sin_port = htons(endpoint.Port);
    in.sin_addr = endpoint.Address.V4;
    address.Length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address.Storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(endpoint.Port);
    in6.sin6_addr = endpoint.Address.V6;
    in6.sin6_scope_id = endpoint.ScopeId;
    address.Length = sizeof in6;
  }
  return address;
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& address) {
  Endpoint endpoint;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.Address.Family = AF_INET;
    endpoint.Address.V4 = in.sin_addr;
    endpoint.Port = ntohs(in.sin_port);
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.Address.Family = AF_INET6;
    endpoint.Address.V6 = in6.sin6_addr;
    endpoint.Port = ntohs(in6.sin6_port);
    endpoint.ScopeId = in6.sin6_scope_id;
    return endpoint;
  }
  return std::nullopt;
}

std::optional<Endpoint> localEndpoint(int fd) { return socketEnd(fd, getsockname); }

std::optional<Endpoint> peerEndpoint(int fd) { return socketEnd(fd, getpeername); }

int waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    // The time left is rounded up, so 0.4 ms left still polls for 1 ms. With 90 s left, the first
    // poll waits 60000 ms and the loop then polls for the rest.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd entry{fd, events, 0};
    int n = poll(&entry, 1,
                 left > kMaxPollMilliseconds ? kMaxPollMilliseconds : static_cast<int>(left));
    // poll returning 0 means the slice ran out, and the loop computes what is left. Ready also
    // covers error or hang-up, which poll reports even when they were not asked for.
    if (n > 0) return 0;
    // After EINTR the loop polls again for whatever time remains.
    if (n < 0 && errno != EINTR) return errno;
  }
}

CallResult connectBy(int fd, const SocketAddress& address, Deadline deadline) {
  int rc = retryOnInterrupt([&] { return connect(fd, address.get(), address.Length); });
  if (rc == 0) return {};
  // Only EINPROGRESS, a non-blocking connect under way, is waited for; any other errno is the
  // result at once.
  if (errno != EINPROGRESS) return {0, false, errno};
  int waited = waitReady(fd, POLLOUT, deadline);
  if (waited == ETIMEDOUT) return {0, true, 0};
  if (waited != 0) return {0, false, waited};
  int error = 0;
  socklen_t errorLength = sizeof error;
  // Writable means the attempt ended, and SO_ERROR tells how: 0 when connected, else for example
  // ECONNREFUSED.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) error = errno;
  return {0, false, error};
}

std::optional<IPAddress> localAddressToward(const Endpoint& destination) {
  SocketAddress address = socketAddressOf(destination);
  UniqueFd socketFd(socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd.valid()) return std::nullopt;
  // Connecting a UDP socket sends nothing; it fixes the route and the source.
  if (connect(socketFd.get(), address.get(), address.Length) != 0) return std::nullopt;
  std::optional<Endpoint> local = localEndpoint(socketFd.get());
  // Only a local address of the destination's family is returned.
  if (!local || local->Address.Family != destination.Address.Family) return std::nullopt;
  return local->Address;
}

std::optional<NetlinkSocket> openNetlinkSocket(int protocol) {
  NetlinkSocket result;
  result.Fd = UniqueFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!result.Fd.valid()) return std::nullopt;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;  // nl_pid 0: the kernel picks a free port id
  if (bind(result.Fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::nullopt;
  }
  socklen_t length = sizeof local;
  // The id the kernel chose is read back; the size and family checks make sure a netlink address
  // came back.
  if (getsockname(result.Fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      length != sizeof local || local.nl_family != AF_NETLINK) {
    return std::nullopt;
  }
  result.PortId = local.nl_pid;
  return result;
}

bool sendToKernel(int fd, std::span<const unsigned char> message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;  // nl_pid 0: the kernel
  ssize_t sent = retryOnInterrupt([&] {
    return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel);
  });
  // A partial send counts as failure.
  return sent == static_cast<ssize_t>(message.size());
}

std::optional<std::vector<unsigned char>> receiveDatagram(int fd) {
  // MSG_PEEK with MSG_TRUNC gives the datagram's full length without taking it off the queue, so a
  // 20000-byte reply gets a 20000-byte buffer.
  ssize_t size = retryOnInterrupt([&] { return recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC); });
  // An empty datagram is treated like an error.
  if (size <= 0) return std::nullopt;
  std::vector<unsigned char> datagram(static_cast<size_t>(size));
  ssize_t received =
      retryOnInterrupt([&] { return recv(fd, datagram.data(), datagram.size(), 0); });
  // Fewer bytes than were peeked counts as failure.
  if (received != size) return std::nullopt;
  return datagram;
}

}  // namespace netcheck
