// IP networks as prefixes, and the fewest prefixes that cover a set of
// addresses. Pure functions; a text that does not parse gives std::nullopt.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/address.h"

namespace netcheck {

using Uint128 = unsigned __int128;

// A network: its first address as a number (an IPv4 address in the low 32
// bits) and its prefix length. The bits past the length are zero.
struct Prefix {
  int Family = AF_INET;  // AF_INET or AF_INET6
  Uint128 First = 0;
  int Length = 0;
  bool operator==(const Prefix&) const = default;
};

// "a.b.c.d/n" or "v6/n" (address texts as parseIPAddress takes them); a
// bare address is a /32 or /128. Bits past the length must be zero.
std::optional<Prefix> parsePrefix(std::string_view text);

// "a.b.c.d/n" or the compressed IPv6 text and "/n".
std::string formatPrefix(const Prefix& prefix);

// The address as a number in its family; an IPv4-mapped IPv6 address counts
// as its IPv4 address.
struct AddressNumber {
  int Family = AF_INET;
  Uint128 Value = 0;
};
AddressNumber addressNumber(const IPAddress& address);

// Whether the prefix holds the address.
bool contains(const Prefix& prefix, const AddressNumber& address);

// The last address of the prefix.
Uint128 lastAddress(const Prefix& prefix);

// The fewest prefixes, in address order, that cover the addresses from
// `first` to `last` (both included) of one family.
std::vector<Prefix> prefixesOfRange(int family, Uint128 first, Uint128 last);

}  // namespace netcheck
