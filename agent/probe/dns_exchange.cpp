#include "agent/probe/dns_exchange.h"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "util/text.h"

namespace netcheck {
namespace {

constexpr size_t kMaxMessage = 65535;

std::string_view transportName(Transport transport) {
  return transport == Transport::kUDP ? "udp" : "tcp";
}

std::string endpointText(const std::optional<Endpoint>& endpoint) {
  if (!endpoint) return "?";
  return joinHostPort(formatIPAddress(endpoint->Address), endpoint->Port);
}

// "udp 10.0.0.2:41234->10.0.0.1:53": the socket as the read and write errors
// name it, asked of the socket now.
std::string describeSocket(int fd, Transport transport) {
  return std::string(transportName(transport)) + " " + endpointText(localEndpoint(fd)) + "->" +
         endpointText(peerEndpoint(fd));
}

// How a read or write ended: the socket call's outcome, or the stream ending
// before all of it came.
struct IoResult {
  CallResult Call;
  enum class Stream { kOpen, kEnded, kCutShort } Stream = Stream::kOpen;
  bool ok() const { return Call.ok() && Stream == Stream::kOpen; }
};

// The error text of a read or write that did not complete: the operation
// and the socket, then the reason ("read udp A->B: read: connection
// refused", "write tcp A->B: i/o timeout"). A stream that ends is named by
// itself: "EOF" before a reply begins, "unexpected EOF" inside one.
std::string ioError(std::string_view operation, const Connection& connection,
                    const IoResult& result) {
  if (result.Stream == IoResult::Stream::kEnded) return std::string(kEndOfStream);
  if (result.Stream == IoResult::Stream::kCutShort) return std::string(kUnexpectedEndOfStream);
  std::string text(operation);
  text += ' ';
  text += connection.SocketText.empty()
              ? describeSocket(connection.Socket.get(), connection.Transport)
              : connection.SocketText;
  text += ": ";
  if (result.Call.TimedOut) return text + std::string(kTimeoutReason);
  return text + std::string(operation) + ": " + systemErrorText(result.Call.Error);
}

// Writes all of `bytes` to a stream or one datagram.
IoResult writeAll(int fd, std::span<const uint8_t> bytes, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    CallResult sent = retryWhenReady(fd, POLLOUT, deadline, [&] {
      return send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    });
    if (!sent.ok()) return {sent};
    done += static_cast<size_t>(sent.Count);
  }
  return {};
}

// Reads exactly `bytes.size()` bytes from a stream. The stream ending is
// kCutShort once any byte of the reply has come (`started`, or a byte here).
IoResult readExactly(int fd, std::span<uint8_t> bytes, bool started, Deadline deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    CallResult got = retryWhenReady(fd, POLLIN, deadline, [&] {
      return recv(fd, bytes.data() + done, bytes.size() - done, 0);
    });
    if (!got.ok()) return {got};
    if (got.Count == 0) {
      return {{}, started || done > 0 ? IoResult::Stream::kCutShort : IoResult::Stream::kEnded};
    }
    done += static_cast<size_t>(got.Count);
  }
  return {};
}

ExchangeResult exchangeUDP(const Connection& connection, std::span<const uint8_t> query,
                           uint16_t id, std::string_view name, uint16_t type, Deadline deadline) {
  int fd = connection.Socket.get();
  IoResult sent = writeAll(fd, query, deadline);
  if (!sent.ok()) return {std::nullopt, ioError("write", connection, sent)};
  std::vector<uint8_t> buffer(kMaxMessage);
  for (;;) {
    CallResult got = retryWhenReady(fd, POLLIN, deadline,
                                    [&] { return recv(fd, buffer.data(), buffer.size(), 0); });
    if (!got.ok()) return {std::nullopt, ioError("read", connection, {got})};
    // Anything that is not the reply to this query (a late reply to an
    // earlier one, a forged or garbled datagram) is passed over.
    auto reply =
        decodeReply(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got.Count)));
    if (reply && isReplyTo(*reply, id, name, type)) return {std::move(reply), {}};
  }
}

ExchangeResult exchangeTCP(const Connection& connection, std::span<const uint8_t> query,
                           uint16_t id, std::string_view name, uint16_t type, Deadline deadline) {
  int fd = connection.Socket.get();
  if (query.size() > kMaxMessage) {
    return {std::nullopt, ioError("write", connection, {{0, false, EMSGSIZE}})};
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

// "dial udp 192.0.2.1:53: connect: network is unreachable": the error of a
// socket that could not be opened or connected.
std::string dialError(Transport transport, std::string_view target, std::string_view reason) {
  return "dial " + std::string(transportName(transport)) + " " + std::string(target) + ": " +
         std::string(reason);
}

}  // namespace

Connection dial(Transport transport, const Endpoint& endpoint, std::string_view target,
                Deadline deadline) {
  Connection connection;
  connection.Transport = transport;
  SocketAddress address = socketAddressOf(endpoint);
  int type =
      (transport == Transport::kUDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  UniqueFd socketFd(socket(address.family(), type, 0));
  if (!socketFd.valid()) {
    connection.Error = dialError(transport, target, "socket: " + systemErrorText(errno));
    return connection;
  }
  CallResult connected = connectBy(socketFd.get(), address, deadline);
  if (connected.TimedOut) {
    connection.Error = dialError(transport, target, kTimeoutReason);
  } else if (connected.Error != 0) {
    connection.Error = dialError(transport, target, "connect: " + systemErrorText(connected.Error));
  } else {
    // Named now: once the peer resets the stream, the kernel no longer says
    // whom it was connected to.
    connection.SocketText = describeSocket(socketFd.get(), transport);
    connection.Socket = std::move(socketFd);
  }
  return connection;
}

uint32_t zoneIndex(std::string_view zone) {
  if (zone.empty()) return 0;
  if (unsigned index = if_nametoindex(std::string(zone).c_str()); index != 0) return index;
  return parseWholeNumber<uint32_t>(zone, 0, UINT32_MAX).value_or(0);
}

ExchangeResult exchange(const Connection& connection, std::span<const uint8_t> query, uint16_t id,
                        std::string_view name, uint16_t type, Deadline deadline) {
  if (connection.Transport == Transport::kUDP) {
    return exchangeUDP(connection, query, id, name, type, deadline);
  }
  return exchangeTCP(connection, query, id, name, type, deadline);
}

}  // namespace netcheck
