// One DNS exchange of the stub resolver: opening a UDP or TCP socket to a
// nameserver and sending one query over it, waiting for its reply until a
// deadline. Never throws; a failure is an error text in the system's words
// ("read udp 10.0.0.2:41234->10.0.0.1:53: i/o timeout"), and every socket is
// closed when its Connection goes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/socket.h"
#include "agent/probe/dns_message.h"
#include "util/address.h"
#include "util/unique_fd.h"

namespace netcheck {

enum class Transport { kUDP, kTCP };

// A socket connected to a nameserver, or the reason it could not be opened.
// `Transport` is the kind of socket actually opened: the framing of the
// exchange follows it, whatever kind was asked for.
struct Connection {
  UniqueFd Socket;
  netcheck::Transport Transport = Transport::kUDP;
  std::string Error;  // "dial udp 192.0.2.1:53: connect: network is unreachable"
  // "udp 10.0.0.2:41234->10.0.0.1:53": the socket's two ends, taken when it
  // was connected, as its read and write errors name it (asked of the socket
  // at the error when empty).
  std::string SocketText = {};
};

// The interface index that the zone of a link-local address names: an
// interface name ("eth0"), else a decimal index ("5"); 0 when it is neither.
uint32_t zoneIndex(std::string_view zone);

// Opens a non-blocking socket of the given kind connected to `endpoint`,
// waiting for a TCP connection at most until `deadline`. `target` is the text
// the error names ("dial tcp [::1]:53: i/o timeout").
Connection dial(Transport transport, const Endpoint& endpoint, std::string_view target,
                Deadline deadline);

// The outcome of one exchange: the reply, or the reason there is none.
struct ExchangeResult {
  std::optional<DnsReply> Reply;
  std::string Error;
};

// Sends `query` (asking `name` and `type` with `id`) over the connection and
// waits until `deadline` for its reply. Over UDP a datagram that is not a
// reply to this query is passed over and the wait goes on; over TCP (a
// two-byte length before each message) such a reply is "server misbehaving",
// and a stream that ends is "EOF" before the reply begins and "unexpected
// EOF" inside it. A system error names its operation twice, as in
// "read udp 127.0.0.1:41234->127.0.0.1:53: read: connection refused"; a time
// limit gives "...: i/o timeout".
ExchangeResult exchange(const Connection& connection, std::span<const uint8_t> query, uint16_t id,
                        std::string_view name, uint16_t type, Deadline deadline);

// The probe's failure texts besides the system's error words, in one place:
// what an exchange gives, what a reply means and what the probe's own
// nameserver text can fail with.
inline constexpr std::string_view kTimeoutReason = "i/o timeout";
inline constexpr std::string_view kServerMisbehaving = "server misbehaving";
inline constexpr std::string_view kEndOfStream = "EOF";
inline constexpr std::string_view kUnexpectedEndOfStream = "unexpected EOF";
inline constexpr std::string_view kNoSuchHost = "no such host";
inline constexpr std::string_view kLameReferral = "lame referral";
inline constexpr std::string_view kInvalidAddress = "invalid IP address";

}  // namespace netcheck
