/*
 * Converts between IP address text and binary form. Parsing goes through inet_pton, trying IPv4
 * before IPv6. IPv4 is written with inet_ntop, while IPv6 is built by hand: the 16 bytes become
 * eight groups, the longest zero run is compressed and each group drops its leading zeros.
 * Loopback checks go through ipv4Form, so a mapped IPv4 loopback counts. Host and port texts
 * follow the rule that a host containing a colon goes in brackets.
 */
#include "util/address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "util/text.h"

namespace netcheck {
namespace {

// The longest run of two or more zero groups (the first of equal runs), as
// RFC 5952 section 4.2 compresses it: {start, length}, length 0 for none.
std::pair<int, int> longestZeroRun(const uint16_t (&groups)[8]) {
  int bestStart = 0, bestLength = 0;
  // The strict comparison keeps the earlier of equal runs: in 2001:db8:0:0:1:0:0:1 both runs have
  // length 2, and the one starting at group 2 wins.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  // A single zero group is written as "0", not "::", so a best length under 2 means no run.
  if (bestLength < 2) bestLength = 0;
  return {bestStart, bestLength};
}

void appendHexGroup(std::string& out, uint16_t group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (group >> shift) & 0xf;
    // Leading zero digits are skipped, but never the last digit: 0 gives "0" and 0x0db8 gives
    // "db8".
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out.push_back(hexDigit(digit));
  }
}

}  // namespace

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string copy(text);
  IPAddress address;
  // IPv4 is tried first. Only four dotted decimal parts match it, so no text parses as both
  // families.
  if (inet_pton(AF_INET, copy.c_str(), &address.V4) == 1) {
    address.Family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), &address.V6) == 1) {
    address.Family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

std::optional<in_addr> ipv4Form(const IPAddress& address) {
  if (address.Family == AF_INET) return address.V4;
  if (IN6_IS_ADDR_V4MAPPED(&address.V6)) {
    in_addr v4;
    std::memcpy(&v4, &address.V6.s6_addr[12], sizeof v4);
    return v4;
  }
  return std::nullopt;
}

std::string formatIPv4(const in_addr& address) {
  char buffer[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

std::string formatIPv6(const in6_addr& address) {
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    in_addr v4;
    std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
    return "::ffff:" + formatIPv4(v4);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    // Bytes are in network order: the first byte of each pair is the group's high byte.
    groups[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  }
  auto [runStart, runLength] = longestZeroRun(groups);
  std::string out;
  out.reserve(INET6_ADDRSTRLEN);
  for (int i = 0; i < 8; ++i) {
    // The whole run is written as "::" and skipped, so "1::" ends right there and "::1" begins
    // with it.
    if (runLength > 0 && i == runStart) {
      out += "::";
      i += runLength - 1;
      continue;
    }
    // A colon separates groups, except at the very start and right after "::".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    appendHexGroup(out, groups[i]);
  }
  return out;
}

std::string formatIPAddress(const IPAddress& address) {
  if (address.Family == AF_INET) return formatIPv4(address.V4);
  return formatIPv6(address.V6);
}

bool isLoopback(const IPAddress& address) {
  if (std::optional<in_addr> v4 = ipv4Form(address)) return (ntohl(v4->s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&address.V6);
}

std::optional<HostPortText> splitHostPort(std::string_view text) {
  HostPortText split{text};
  std::string_view portText;
  // A bracketed host may contain colons. Otherwise exactly one colon introduces a port, and two or
  // more colons mean an unbracketed IPv6 host with no port.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    split.Host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return split;
    if (!rest.starts_with(':')) return std::nullopt;
    portText = rest.substr(1);
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return split;
    }
    split.Host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  // Port 0, anything above 65535, a sign, other text, and an empty port after the colon are all
  // refused, as the tests show.
  std::optional<uint16_t> port = parseWholeNumber<uint16_t>(portText, 1, 65535);
  if (!port) return std::nullopt;
  split.Port = *port;
  return split;
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  // Any colon marks an IPv6 host, which gets brackets: "::1" and 443 give "[::1]:443".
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

}  // namespace netcheck
