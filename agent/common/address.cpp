/*
 * Converts between IP address text and the binary IPAddress form. Parsing tries IPv4 first, then
 * IPv6, with inet_pton. ipv4Form takes the IPv4 address out of an IPv4-mapped IPv6 address, and
 * the formatters give inet_ntop's standard text.
 */
#include "agent/common/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace netcheck {

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string copy(text);
  IPAddress address;
  if (inet_pton(AF_INET, copy.c_str(), &address.v4) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), &address.v6) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::optional<in_addr> ipv4Form(const IPAddress& address) {
  if (address.family == AF_INET) return address.v4;
  if (IN6_IS_ADDR_V4MAPPED(&address.v6)) {
    in_addr v4;
    std::memcpy(&v4, &address.v6.s6_addr[12], sizeof v4);
    return v4;
  }
  return std::nullopt;
}

std::string formatIPv4(const in_addr& address) {
  char buffer[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

std::string formatIPAddress(const IPAddress& address) {
  if (address.family == AF_INET) return formatIPv4(address.v4);
  // Any family other than AF_INET is formatted as IPv6.
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &address.v6, buffer, sizeof buffer);
  return buffer;
}

}  // namespace netcheck
