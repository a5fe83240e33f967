#include "agent/server/no_proxy.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "agent/common/address.h"
#include "agent/common/text.h"

namespace netcheck {
namespace {

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return host;
}

std::string_view withoutFinalDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// An entry split into what it names and the port it is limited to (0: any).
struct Entry {
  std::string_view target;
  int port = 0;
};

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// "[v6]" or "[v6]:port", "name:port", and an unbracketed IPv6 address (more
// than one colon), which carries no port.
std::optional<Entry> splitEntry(std::string_view text) {
  Entry entry{text};
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    entry.target = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return entry;
    if (!rest.starts_with(':')) return std::nullopt;
    std::optional<int> port = parsePort(rest.substr(1));
    if (!port) return std::nullopt;
    entry.port = *port;
    return entry;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return entry;
  }
  std::optional<int> port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  entry.target = text.substr(0, colon);
  entry.port = *port;
  return entry;
}

// The leading `bits` bits of both addresses are equal.
bool samePrefix(const uint8_t* a, const uint8_t* b, int bits) {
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
    int value = -1;
    std::string_view length = target.substr(slash + 1);
    auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
    if (error != std::errc() || end != length.data() + length.size() || value < 0) return false;
    bits = value;
  }
  std::optional<IPAddress> network = parseIPAddress(addressText);
  if (!network || network->family != host.family) return false;
  if (host.family == AF_INET) {
    int length = bits.value_or(32);
    return length <= 32 && samePrefix(reinterpret_cast<const uint8_t*>(&network->v4),
                                      reinterpret_cast<const uint8_t*>(&host.v4), length);
  }
  int length = bits.value_or(128);
  return length <= 128 && samePrefix(network->v6.s6_addr, host.v6.s6_addr, length);
}

// A name entry: the name itself or any name under it.
bool nameMatches(std::string_view target, std::string_view host) {
  if (target.starts_with("*.")) {
    target.remove_prefix(2);
  } else if (target.starts_with('.')) {
    target.remove_prefix(1);
  }
  target = withoutFinalDot(target);
  if (target.empty()) return false;
  if (equalIgnoringASCIICase(host, target)) return true;
  return host.size() > target.size() && host[host.size() - target.size() - 1] == '.' &&
         equalIgnoringASCIICase(host.substr(host.size() - target.size()), target);
}

bool entryMatches(std::string_view text, std::string_view host,
                  const std::optional<IPAddress>& hostAddress, int port) {
  if (text == "*") return true;
  std::optional<Entry> entry = splitEntry(text);
  if (!entry || (entry->port != 0 && entry->port != port)) return false;
  if (hostAddress) return addressMatches(entry->target, *hostAddress);
  return nameMatches(entry->target, host);
}

}  // namespace

bool noProxyExempts(std::string_view noProxy, std::string_view host, int port) {
  host = withoutFinalDot(withoutBrackets(host));
  std::optional<IPAddress> hostAddress = parseIPAddress(host);
  while (!noProxy.empty()) {
    size_t end = 0;
    while (end < noProxy.size() && !isSeparator(noProxy[end])) ++end;
    std::string_view entry = noProxy.substr(0, end);
    if (!entry.empty() && entryMatches(entry, host, hostAddress, port)) return true;
    noProxy.remove_prefix(end < noProxy.size() ? end + 1 : end);
  }
  return false;
}

}  // namespace netcheck
