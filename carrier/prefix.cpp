/*
 * Converts IP addresses and networks to 128-bit numbers in host order and back, and splits an
 * address range into aligned prefixes. parsePrefix and formatPrefix move between text and Prefix,
 * and addressNumber folds an IPv4-mapped address to IPv4. contains, lastAddress and
 * prefixesOfRange all rest on hostMask, which turns a family width and a prefix length into the
 * mask of the free low bits. prefixesOfRange repeatedly takes the largest aligned block that
 * largestBlockAt finds at the current start, then moves past it.
 */
#include "carrier/prefix.h"

#include <arpa/inet.h>

#include "util/text.h"

namespace netcheck {
namespace {

int familyBits(int family) { return family == AF_INET ? 32 : 128; }

// Folds the bytes most significant first; sixteen bytes fill the whole value.
Uint128 fromBytes(const unsigned char* bytes, size_t count) {
  Uint128 value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The mask of the host bits of a prefix of `length` in a family of `bits`.
Uint128 hostMask(int bits, int length) {
  // For example 32 bits and length 24 give 8 host bits and the mask 0xFF; a length past the width
  // gives 0.
  int hostBits = bits - length;
  if (hostBits <= 0) return 0;
  // A shift by 128 would be undefined, so the IPv6 /0 is handled apart.
  if (hostBits >= 128) return ~Uint128{0};
  return (Uint128{1} << hostBits) - 1;
}

// The longest prefix that starts at `first` and ends at or before `last`.
int largestBlockAt(Uint128 first, Uint128 last, int bits) {
  int length = bits;
  while (length > 0) {
    Uint128 mask = hostMask(bits, length - 1);
    if ((first & mask) != 0 || first + mask > last || first + mask < first) break;
    --length;
  }
  return length;
}

}  // namespace

AddressNumber addressNumber(const IPAddress& address) {
  // A mapped address becomes an IPv4 number, so it is matched against IPv4 prefixes.
  if (auto v4 = ipv4Form(address)) {
    return {AF_INET, ntohl(v4->s_addr)};
  }
  return {AF_INET6, fromBytes(address.V6.s6_addr, 16)};
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  // Without a slash, substr takes the whole text as the address.
  auto address = parseIPAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  Prefix prefix;
  prefix.Family = address->Family;
  prefix.First = address->Family == AF_INET ? Uint128{ntohl(address->V4.s_addr)}
                                            : fromBytes(address->V6.s6_addr, 16);
  int bits = familyBits(prefix.Family);
  prefix.Length = bits;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    std::optional<int> length = parseWholeNumber(digits, 0, bits);
    // A length text of more than three characters is refused.
    if (digits.size() > 3 || !length) return std::nullopt;
    prefix.Length = *length;
  }
  if ((prefix.First & hostMask(bits, prefix.Length)) != 0) return std::nullopt;
  return prefix;
}

std::string formatPrefix(const Prefix& prefix) {
  std::string text;
  if (prefix.Family == AF_INET) {
    in_addr v4{htonl(static_cast<uint32_t>(prefix.First))};
    text = formatIPv4(v4);
  } else {
    in6_addr v6{};
    for (int i = 0; i < 16; ++i) {
      // The lowest byte of the number goes to the last address byte.
      v6.s6_addr[15 - i] = static_cast<unsigned char>(prefix.First >> (8 * i));
    }
    text = formatIPv6(v6);
  }
  return text + "/" + std::to_string(prefix.Length);
}

Uint128 lastAddress(const Prefix& prefix) {
  return prefix.First | hostMask(familyBits(prefix.Family), prefix.Length);
}

bool contains(const Prefix& prefix, const AddressNumber& address) {
  return prefix.Family == address.Family && address.Value >= prefix.First &&
         address.Value <= lastAddress(prefix);
}

std::vector<Prefix> prefixesOfRange(int family, Uint128 first, Uint128 last) {
  std::vector<Prefix> out;
  int bits = familyBits(family);
  while (true) {
    int length = largestBlockAt(first, last, bits);
    Prefix block{family, first, length};
    out.push_back(block);
    Uint128 end = lastAddress(block);
    // Stopping once a block reaches last, before end + 1 is taken, keeps the all-ones IPv6 address
    // from wrapping to zero.
    if (end >= last) break;
    first = end + 1;
  }
  return out;
}

}  // namespace netcheck
