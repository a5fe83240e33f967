#include "agent/probe/dns_exchange.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "agent/common/text.h"

namespace netcheck {
namespace {

constexpr size_t kMaxMessage = 65535;

std::string_view transportName(Transport transport) {
  return transport == Transport::UDP ? "udp" : "tcp";
}

std::string socketAddressText(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return joinHostPort(formatIPv4(in.sin_addr), ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return joinHostPort(formatIPv6(in6.sin6_addr), ntohs(in6.sin6_port));
  }
  return "?";
}

// "udp 10.0.0.2:41234->10.0.0.1:53": the socket as the read and write errors
// name it, asked of the socket now.
std::string describeSocket(int fd, Transport transport) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
  getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength);
  return std::string(transportName(transport)) + " " + socketAddressText(local) + "->" +
         socketAddressText(remote);
}

// How a read or write ended when it did not complete.
struct IoResult {
  enum Outcome { Done, TimedOut, Failed, EndOfStream, CutShort } outcome = Done;
  int error = 0;  // the errno, for Failed
  bool ok() const { return outcome == Done; }
};

// The error text of a read or write that did not complete: the operation
// and the socket, then the reason ("read udp A->B: read: connection
// refused", "write tcp A->B: i/o timeout"). A stream that ends is named by
// itself: "EOF" before a reply begins, "unexpected EOF" inside one.
std::string ioError(std::string_view operation, const Connection& connection, const IoResult& result) {
  if (result.outcome == IoResult::EndOfStream) return std::string(kEndOfStream);
  if (result.outcome == IoResult::CutShort) return std::string(kUnexpectedEndOfStream);
  std::string text(operation);
  text += ' ';
  text += connection.socketText.empty()
              ? describeSocket(connection.socket.get(), connection.transport)
              : connection.socketText;
  text += ": ";
  if (result.outcome == IoResult::TimedOut) return text + std::string(kTimeoutReason);
  return text + std::string(operation) + ": " + systemErrorText(result.error);
}

// Waits until the socket is ready for `events` or the deadline passes:
// 1 ready, 0 deadline passed, -1 poll failed (errno set).
int waitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd entry{fd, events, 0};
    int n = poll(&entry, 1, left > 60000 ? 60000 : static_cast<int>(left));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// After a call failed with errno: wait for `events` when it would block.
// Done means try again.
IoResult waitAfterFailure(int fd, short events, Deadline deadline) {
  if (errno == EINTR) return {};
  if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoResult::Failed, errno};
  int ready = waitReady(fd, events, deadline);
  if (ready == 0) return {IoResult::TimedOut};
  if (ready < 0) return {IoResult::Failed, errno};
  return {};
}

// Writes all of `bytes` to a stream or one datagram.
IoResult writeAll(int fd, std::span<const uint8_t> bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    IoResult waited = waitAfterFailure(fd, POLLOUT, deadline);
    if (!waited.ok()) return waited;
  }
  return {};
}

// Reads exactly `bytes.size()` bytes from a stream. The stream ending is
// CutShort once any byte of the reply has come (`started`, or a byte here).
IoResult readExactly(int fd, std::span<uint8_t> bytes, bool started, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = recv(fd, bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {started || done > 0 ? IoResult::CutShort : IoResult::EndOfStream};
    IoResult waited = waitAfterFailure(fd, POLLIN, deadline);
    if (!waited.ok()) return waited;
  }
  return {};
}

ExchangeResult exchangeUDP(const Connection& connection, std::span<const uint8_t> query,
                           uint16_t id, std::string_view name, uint16_t type, Deadline deadline) {
  int fd = connection.socket.get();
  IoResult sent = writeAll(fd, query, deadline);
  if (!sent.ok()) return {std::nullopt, ioError("write", connection, sent)};
  std::vector<uint8_t> buffer(kMaxMessage);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      // Anything that is not the reply to this query (a late reply to an
      // earlier one, a forged or garbled datagram) is passed over.
      auto reply = decodeReply(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      if (reply && isReplyTo(*reply, id, name, type)) return {std::move(reply), {}};
      continue;
    }
    IoResult waited = waitAfterFailure(fd, POLLIN, deadline);
    if (!waited.ok()) return {std::nullopt, ioError("read", connection, waited)};
  }
}

ExchangeResult exchangeTCP(const Connection& connection, std::span<const uint8_t> query,
                           uint16_t id, std::string_view name, uint16_t type, Deadline deadline) {
  int fd = connection.socket.get();
  if (query.size() > kMaxMessage) {
    return {std::nullopt, ioError("write", connection, {IoResult::Failed, EMSGSIZE})};
  }
  std::vector<uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<uint8_t>(query.size() >> 8));  // length, high byte
  framed.push_back(static_cast<uint8_t>(query.size()));       // length, low byte
  framed.insert(framed.end(), query.begin(), query.end());
  IoResult sent = writeAll(fd, framed, deadline);
  if (!sent.ok()) return {std::nullopt, ioError("write", connection, sent)};

  uint8_t prefix[2];
  IoResult got = readExactly(fd, prefix, false, deadline);
  if (!got.ok()) return {std::nullopt, ioError("read", connection, got)};
  std::vector<uint8_t> message((static_cast<size_t>(prefix[0]) << 8) | prefix[1]);
  got = readExactly(fd, message, true, deadline);
  if (!got.ok()) return {std::nullopt, ioError("read", connection, got)};
  auto reply = decodeReply(message);
  if (!reply || !isReplyTo(*reply, id, name, type)) {
    return {std::nullopt, std::string(kServerMisbehaving)};
  }
  return {std::move(reply), {}};
}

}  // namespace

std::string joinHostPort(std::string_view host, uint16_t port) {
  bool bracketed = host.find(':') != std::string_view::npos;
  std::string text;
  text.reserve(host.size() + 8);
  if (bracketed) text.push_back('[');
  text.append(host);
  if (bracketed) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(port));
  return text;
}

Connection dial(Transport transport, const Endpoint& endpoint, std::string_view target,
                Deadline deadline) {
  Connection connection;
  connection.transport = transport;
  std::string prefix = "dial " + std::string(transportName(transport)) + " " + std::string(target);

  sockaddr_storage address{};
  socklen_t length = 0;
  if (endpoint.address.family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(endpoint.port);
    in.sin_addr = endpoint.address.v4;
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(endpoint.port);
    in6.sin6_addr = endpoint.address.v6;
    in6.sin6_scope_id = endpoint.scopeId;
    length = sizeof in6;
  }

  int type = (transport == Transport::UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  UniqueFd socketFd(socket(address.ss_family, type, 0));
  if (!socketFd.valid()) {
    connection.error = prefix + ": socket: " + systemErrorText(errno);
    return connection;
  }
  int rc;
  do {
    rc = connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS) {
    int ready = waitReady(socketFd.get(), POLLOUT, deadline);
    if (ready == 0) {
      connection.error = prefix + ": " + std::string(kTimeoutReason);
      return connection;
    }
    int error = errno;
    if (ready > 0) {
      socklen_t errorLength = sizeof error;
      if (getsockopt(socketFd.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) error = errno;
    }
    if (error != 0) {
      connection.error = prefix + ": connect: " + systemErrorText(error);
      return connection;
    }
  } else if (rc != 0) {
    connection.error = prefix + ": connect: " + systemErrorText(errno);
    return connection;
  }
  // Named now: once the peer resets the stream, the kernel no longer says
  // whom it was connected to.
  connection.socketText = describeSocket(socketFd.get(), transport);
  connection.socket = std::move(socketFd);
  return connection;
}

uint32_t zoneIndex(std::string_view zone) {
  if (zone.empty()) return 0;
  if (unsigned index = if_nametoindex(std::string(zone).c_str()); index != 0) return index;
  uint32_t number = 0;
  auto [end, error] = std::from_chars(zone.data(), zone.data() + zone.size(), number);
  if (error != std::errc() || end != zone.data() + zone.size()) return 0;
  return number;
}

ExchangeResult exchange(const Connection& connection, std::span<const uint8_t> query, uint16_t id,
                        std::string_view name, uint16_t type, Deadline deadline) {
  if (connection.transport == Transport::UDP) {
    return exchangeUDP(connection, query, id, name, type, deadline);
  }
  return exchangeTCP(connection, query, id, name, type, deadline);
}

}  // namespace netcheck
