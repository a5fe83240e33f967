/*
 * Decides whether a NO_PROXY list exempts a request's host. noProxyExempts normalizes the host
 * once and parses it as an address if it is one, then walks the list entry by entry and stops at
 * the first match. entryMatches handles "*" and an optional port, then passes the entry's host
 * part to addressMatches for an address host or to nameMatches for a named host. An entry that
 * fails any parse step just returns false, so the entries after it still count.
 */
#include "agent/server/no_proxy.h"

#include <cstdint>
#include <optional>

#include "util/address.h"
#include "util/text.h"

namespace netcheck {
namespace {

// Runs of separators leave empty entries, which the loop below skips.
bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return host;
}

// The leading `bits` bits of both addresses are equal.
bool samePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  // Whole bytes are compared in full and the last partial byte through a mask of its high bits:
  // for bits = 20, bytes 0 and 1 are compared whole and byte 2 with 0xf0. With bits = 0 nothing is
  // compared, so a /0 network holds every address of its family.
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// An address or network entry against a host given as an address.
bool addressMatches(std::string_view target, const IPAddress& host) {
  std::string_view addressText = target;
  std::optional<int> bits;
  if (size_t slash = target.find('/'); slash != std::string_view::npos) {
    addressText = target.substr(0, slash);
    bits = parseWholeNumber(target.substr(slash + 1), 0, 128);
    if (!bits) return false;
  }
  std::optional<IPAddress> network = parseIPAddress(addressText);
  if (!network || network->Family != host.Family) return false;
  if (host.Family == AF_INET) {
    int length = bits.value_or(32);
    // Without a prefix the length is the whole address, so the match is exact.
    return length <= 32 && samePrefix(reinterpret_cast<const uint8_t*>(&network->V4),
                                      reinterpret_cast<const uint8_t*>(&host.V4), length);
  }
  int length = bits.value_or(128);
  return length <= 128 && samePrefix(network->V6.s6_addr, host.V6.s6_addr, length);
}

// A name entry: the name itself or any name under it.
bool nameMatches(std::string_view target, std::string_view host) {
  // "*.x", ".x" and "x" all reduce to "x" and cover x itself and every name under it.
  if (target.starts_with("*.")) {
    target.remove_prefix(2);
  } else if (target.starts_with('.')) {
    target.remove_prefix(1);
  }
  target = withoutFinalDot(target);
  // An entry that was only ".", "*." or a dot leaves nothing and matches nothing.
  if (target.empty()) return false;
  if (equalIgnoringASCIICase(host, target)) return true;
  // The suffix must start at a label boundary: for the entry "du.cn" and the host
  // "collector.edu.cn", the byte before the suffix is 'e', not '.', so it is no match.
  return host.size() > target.size() && host[host.size() - target.size() - 1] == '.' &&
         equalIgnoringASCIICase(host.substr(host.size() - target.size()), target);
}

bool entryMatches(std::string_view text, std::string_view host,
                  const std::optional<IPAddress>& hostAddress, int port) {
  // "*" is checked before any port split and matches every host and port.
  if (text == "*") return true;
  // An entry may be limited to a port ("name:port", "[v6]:port").
  std::optional<HostPortText> entry = splitHostPort(text);
  // Port 0 means the entry names no port; an entry that splitHostPort rejects matches nothing.
  if (!entry || (entry->Port != 0 && entry->Port != port)) return false;
  if (hostAddress) return addressMatches(entry->Host, *hostAddress);
  return nameMatches(entry->Host, host);
}

}  // namespace

bool noProxyExempts(std::string_view noProxy, std::string_view host, int port) {
  host = withoutFinalDot(withoutBrackets(host));
  // The host is parsed once here rather than once per entry.
  std::optional<IPAddress> hostAddress = parseIPAddress(host);
  while (!noProxy.empty()) {
    size_t end = 0;
    while (end < noProxy.size() && !isSeparator(noProxy[end])) ++end;
    std::string_view entry = noProxy.substr(0, end);
    if (!entry.empty() && entryMatches(entry, host, hostAddress, port)) return true;
    // Drops the entry and the one separator after it; at the end of the text, only the entry.
    noProxy.remove_prefix(end < noProxy.size() ? end + 1 : end);
  }
  return false;
}

}  // namespace netcheck
