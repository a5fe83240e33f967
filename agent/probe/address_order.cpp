#include "agent/probe/address_order.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "agent/common/socket.h"

namespace netcheck {
namespace {

// Any port will do: a UDP connect only asks the kernel for a route.
constexpr uint16_t kRouteProbePort = 9;

constexpr int kScopeLinkLocal = 0x2;
constexpr int kScopeSiteLocal = 0x5;
constexpr int kScopeGlobal = 0xe;

// Prefixes beyond this length are the interface identifier of an IPv6
// address; a common prefix counts only up to here.
constexpr int kMaxCommonPrefix = 64;

struct PolicyEntry {
  uint8_t Prefix[16];
  int Length;
  int Precedence;
  int Label;
};

// The default policy table, longest prefixes first so that the first match is
// the longest one.
constexpr PolicyEntry kPolicyTable[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},       // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 96, 35, 4},  // ::ffff:0:0/96
    {{0}, 96, 1, 3},                                                      // ::/96
    {{0x20, 0x01, 0, 0}, 32, 5, 5},                                       // 2001::/32
    {{0x20, 0x02}, 16, 30, 2},                                            // 2002::/16
    {{0x3f, 0xfe}, 16, 1, 12},                                            // 3ffe::/16
    {{0xfe, 0xc0}, 10, 1, 11},                                            // fec0::/10
    {{0xfc}, 7, 3, 13},                                                   // fc00::/7
    {{0}, 0, 40, 1},                                                      // ::/0
};

in6_addr asIPv6(const IPAddress& address) {
  if (address.Family == AF_INET6) return address.V6;
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &address.V4, 4);
  return mapped;
}

int commonPrefixLength(const in6_addr& a, const in6_addr& b) {
  int bits = 0;
  for (int i = 0; i < 16; ++i) {
    uint8_t differ = a.s6_addr[i] ^ b.s6_addr[i];
    if (differ == 0) {
      bits += 8;
      continue;
    }
    for (int bit = 7; bit >= 0 && (differ & (1 << bit)) == 0; --bit) ++bits;
    break;
  }
  return bits;
}

const PolicyEntry& policyFor(const in6_addr& address) {
  for (const PolicyEntry& entry : kPolicyTable) {
    in6_addr prefix{};
    std::memcpy(prefix.s6_addr, entry.Prefix, 16);
    if (commonPrefixLength(address, prefix) >= entry.Length) return entry;
  }
  return kPolicyTable[std::size(kPolicyTable) - 1];
}

int scopeOf(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  if (b[0] == 0xff) return b[1] & 0x0f;  // multicast: the scope field
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    // IPv4 loopback and link-local addresses have link-local scope, all
    // others (private ones included) global scope.
    if (b[12] == 127 || (b[12] == 169 && b[13] == 254)) return kScopeLinkLocal;
    return kScopeGlobal;
  }
  if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address)) return kScopeLinkLocal;
  if (IN6_IS_ADDR_SITELOCAL(&address)) return kScopeSiteLocal;
  return kScopeGlobal;
}

struct Attributes {
  bool Usable = false;
  bool IPv6Pair = false;  // a native IPv6 destination (rule 9 compares only these)
  int Scope = 0;
  int Precedence = 0;
  int Label = 0;
  bool ScopeMatches = false;
  bool LabelMatches = false;
  int CommonPrefix = 0;
};

Attributes attributesOf(const DestinationCandidate& candidate) {
  Attributes a;
  in6_addr destination = asIPv6(candidate.Destination);
  const PolicyEntry& policy = policyFor(destination);
  a.Scope = scopeOf(destination);
  a.Precedence = policy.Precedence;
  a.Label = policy.Label;
  a.IPv6Pair = candidate.Destination.Family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&destination);
  if (candidate.Source) {
    in6_addr source = asIPv6(*candidate.Source);
    a.Usable = true;
    a.ScopeMatches = scopeOf(source) == a.Scope;
    a.LabelMatches = policyFor(source).Label == a.Label;
    a.CommonPrefix = std::min(commonPrefixLength(source, destination), kMaxCommonPrefix);
  }
  return a;
}

// True when destination a is preferred to b.
bool preferred(const Attributes& a, const Attributes& b) {
  // Rule 1: avoid unusable destinations. Two unusable ones are equal: no
  // later rule orders them.
  if (a.Usable != b.Usable) return a.Usable;
  if (!a.Usable) return false;
  // Rule 2: prefer matching scope.
  if (a.ScopeMatches != b.ScopeMatches) return a.ScopeMatches;
  // Rule 5: prefer matching label.
  if (a.LabelMatches != b.LabelMatches) return a.LabelMatches;
  // Rule 6: prefer higher precedence.
  if (a.Precedence != b.Precedence) return a.Precedence > b.Precedence;
  // Rule 8: prefer smaller scope.
  if (a.Scope != b.Scope) return a.Scope < b.Scope;
  // Rule 9: longest matching prefix, between IPv6 destinations only.
  if (a.IPv6Pair && b.IPv6Pair && a.CommonPrefix != b.CommonPrefix) {
    return a.CommonPrefix > b.CommonPrefix;
  }
  // Rule 10: otherwise leave the order unchanged.
  return false;
}

}  // namespace

std::vector<IPAddress> orderDestinations(const std::vector<DestinationCandidate>& candidates) {
  struct Entry {
    IPAddress Address;
    netcheck::Attributes Attributes;
  };
  std::vector<Entry> entries;
  entries.reserve(candidates.size());
  for (const DestinationCandidate& candidate : candidates) {
    entries.push_back({candidate.Destination, attributesOf(candidate)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return preferred(a.Attributes, b.Attributes);
  });
  std::vector<IPAddress> sorted;
  sorted.reserve(entries.size());
  for (const Entry& entry : entries) sorted.push_back(entry.Address);
  return sorted;
}

std::optional<IPAddress> sourceAddressFor(const IPAddress& destination) {
  return localAddressToward({destination, kRouteProbePort, 0});
}

std::vector<IPAddress> sortDestinations(const std::vector<IPAddress>& destinations) {
  if (destinations.size() < 2) return destinations;
  std::vector<DestinationCandidate> candidates;
  candidates.reserve(destinations.size());
  for (const IPAddress& destination : destinations) {
    candidates.push_back({destination, sourceAddressFor(destination)});
  }
  return orderDestinations(candidates);
}

}  // namespace netcheck
