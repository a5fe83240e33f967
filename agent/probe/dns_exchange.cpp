#include "agent/probe/dns_exchange.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netcheck {
namespace {

constexpr size_t kMaxMessage = 65535;

std::string_view transportName(Transport transport) {
  return transport == Transport::UDP ? "udp" : "tcp";
}

// The system's words for an error number, in lower case and independent of
// the locale: "connection refused".
std::string systemReason(int error) {
  const char* text = strerrordesc_np(error);
  std::string reason = text != nullptr ? text : "error " + std::to_string(error);
  for (char& c : reason) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return reason;
}

std::string socketAddressText(const sockaddr_storage& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
    return joinHostPort(buffer, ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
    return joinHostPort(buffer, ntohs(in6.sin6_port));
  }
  return "?";
}

// "udp 10.0.0.2:41234->10.0.0.1:53": the socket as the read and write errors
// name it.
std::string socketText(const Connection& connection) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  getsockname(connection.socket.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
  getpeername(connection.socket.get(), reinterpret_cast<sockaddr*>(&remote), &remoteLength);
  return std::string(transportName(connection.transport)) + " " + socketAddressText(local) + "->" +
         socketAddressText(remote);
}

std::string operationError(std::string_view operation, const Connection& connection,
                           std::string_view reason) {
  return std::string(operation) + " " + socketText(connection) + ": " + std::string(reason);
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

struct IoResult {
  bool ok = false;
  std::string reason;  // why not, when !ok
};

// Writes all of `bytes` to a stream or one datagram.
IoResult writeAll(int fd, std::span<const uint8_t> bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {false, systemReason(errno)};
    int ready = waitReady(fd, POLLOUT, deadline);
    if (ready == 0) return {false, std::string(kTimeoutReason)};
    if (ready < 0) return {false, systemReason(errno)};
  }
  return {true, {}};
}

// Reads exactly `bytes.size()` bytes from a stream.
IoResult readExactly(int fd, std::span<uint8_t> bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = recv(fd, bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {false, std::string(kEndOfStream)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {false, systemReason(errno)};
    int ready = waitReady(fd, POLLIN, deadline);
    if (ready == 0) return {false, std::string(kTimeoutReason)};
    if (ready < 0) return {false, systemReason(errno)};
  }
  return {true, {}};
}

ExchangeResult exchangeUDP(const Connection& connection, std::span<const uint8_t> query,
                           uint16_t id, std::string_view name, uint16_t type, Deadline deadline) {
  int fd = connection.socket.get();
  IoResult sent = writeAll(fd, query, deadline);
  if (!sent.ok) return {std::nullopt, operationError("write", connection, sent.reason)};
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
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {std::nullopt, operationError("read", connection, systemReason(errno))};
    }
    int ready = waitReady(fd, POLLIN, deadline);
    if (ready == 0) return {std::nullopt, operationError("read", connection, kTimeoutReason)};
    if (ready < 0) return {std::nullopt, operationError("read", connection, systemReason(errno))};
  }
}

ExchangeResult exchangeTCP(const Connection& connection, std::span<const uint8_t> query,
                           uint16_t id, std::string_view name, uint16_t type, Deadline deadline) {
  int fd = connection.socket.get();
  if (query.size() > kMaxMessage) {
    return {std::nullopt, operationError("write", connection, systemReason(EMSGSIZE))};
  }
  std::vector<uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<uint8_t>(query.size() >> 8));  // length, high byte
  framed.push_back(static_cast<uint8_t>(query.size()));       // length, low byte
  framed.insert(framed.end(), query.begin(), query.end());
  IoResult sent = writeAll(fd, framed, deadline);
  if (!sent.ok) return {std::nullopt, operationError("write", connection, sent.reason)};

  uint8_t prefix[2];
  IoResult got = readExactly(fd, prefix, deadline);
  if (!got.ok) return {std::nullopt, operationError("read", connection, got.reason)};
  std::vector<uint8_t> message((static_cast<size_t>(prefix[0]) << 8) | prefix[1]);
  got = readExactly(fd, message, deadline);
  if (!got.ok) return {std::nullopt, operationError("read", connection, got.reason)};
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
    connection.error = prefix + ": socket: " + systemReason(errno);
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
      connection.error = prefix + ": connect: " + systemReason(error);
      return connection;
    }
  } else if (rc != 0) {
    connection.error = prefix + ": connect: " + systemReason(errno);
    return connection;
  }
  connection.socket = std::move(socketFd);
  return connection;
}

ExchangeResult exchange(const Connection& connection, std::span<const uint8_t> query, uint16_t id,
                        std::string_view name, uint16_t type, Deadline deadline) {
  if (connection.transport == Transport::UDP) {
    return exchangeUDP(connection, query, id, name, type, deadline);
  }
  return exchangeTCP(connection, query, id, name, type, deadline);
}

}  // namespace netcheck
