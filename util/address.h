// IP address texts: strict parsing, the standard text forms and the checks
// that several collectors share. Pure functions; a text that does not parse
// gives std::nullopt, never an exception.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netcheck {

// An IPv4 or IPv6 address. IPv4 addresses are held as such (family AF_INET);
// an IPv4-mapped IPv6 address keeps family AF_INET6.
struct IPAddress {
  int Family = AF_INET;  // AF_INET or AF_INET6
  in_addr V4{};
  in6_addr V6{};
};

// Parses a complete IPv4 text (four decimal parts, none with a leading zero)
// or IPv6 text (no zone suffix). Nothing may precede or follow the address.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// The IPv4 form of an address: the address itself, or the embedded address of
// an IPv4-mapped IPv6 address (::ffff:a.b.c.d). std::nullopt otherwise.
std::optional<in_addr> ipv4Form(const IPAddress& address);

// Dotted decimal for IPv4, the standard compressed text of RFC 5952 for IPv6:
// lower-case hexadecimal groups without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) written "::". Only an
// IPv4-mapped address ends in dotted decimal (::ffff:a.b.c.d); the old
// IPv4-compatible form stays hexadecimal (::c612:5, not ::198.18.0.5).
std::string formatIPAddress(const IPAddress& address);
std::string formatIPv4(const in_addr& address);
std::string formatIPv6(const in6_addr& address);

// Whether the address is a loopback one: 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool isLoopback(const IPAddress& address);

// A host and port as written together, the host without its brackets.
struct HostPortText {
  std::string_view Host;
  uint16_t Port = 0;  // 0: no port written
};

// Splits "host", "host:port", "[v6]" and "[v6]:port"; an IPv6 address without
// brackets (more than one colon) is a host alone. The port is a whole number
// from 1 to 65535. std::nullopt for a bracket that does not close, bytes after
// it other than ":port", and a port that is not one. The host may be empty.
std::optional<HostPortText> splitHostPort(std::string_view text);

// "a.b.c.d:port" or "[v6]:port": the host and port joined as error texts and
// URLs write them (a host with a colon in brackets).
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace netcheck
