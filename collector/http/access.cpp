/*
 * Decides which address a request counts as coming from and whether it carries the admin login.
 * Every address goes through canonicalAddress, so peers, trusted proxy lists and header values
 * compare as the same text, with IPv4-mapped forms in dotted IPv4. clientAddress reads proxy
 * headers only when isTrustedProxy finds the peer in a list built by parseProxyList. isAdmin
 * decodes the Basic credentials with base64Decode and compares a hash of them with a hash of the
 * expected pair.
 */
#include "collector/http/access.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "util/address.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

constexpr std::string_view kAdminUser = "admin";
constexpr std::string_view kBasicScheme = "basic ";

// The address text in canonical form, or std::nullopt when it is none.
std::optional<std::string> canonicalAddress(std::string_view text) {
  const auto address = parseIPAddress(text);
  if (!address) return std::nullopt;
  if (const auto v4 = ipv4Form(*address)) return formatIPv4(*v4);
  return formatIPAddress(*address);
}

// Index of c in the standard base64 alphabet, or -1 for padding and any other character.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

std::optional<std::vector<std::string>> parseProxyList(std::string_view text) {
  std::vector<std::string> proxies;
  while (true) {
    // Each entry is trimmed and must be an address; an empty text or a trailing comma yields an
    // empty entry, which fails the whole list.
    const std::size_t comma = text.find(',');
    const auto address = canonicalAddress(trimWhiteSpace(text.substr(0, comma)));
    if (!address) return std::nullopt;
    proxies.push_back(*address);
    if (comma == std::string_view::npos) return proxies;
    text.remove_prefix(comma + 1);
  }
}

bool isTrustedProxy(std::string_view peer, const std::vector<std::string>& trustedProxies) {
  if (trustedProxies.empty()) return false;
  // A peer that is no address never matches.
  const auto own = canonicalAddress(peer);
  if (!own) return false;
  for (const std::string& proxy : trustedProxies) {
    if (proxy == *own) return true;
  }
  return false;
}

std::string clientAddress(std::string_view peer, const ProxyHeaders& headers,
                          const std::vector<std::string>& trustedProxies) {
  // A peer that does not parse is returned as it came.
  const std::string own = canonicalAddress(peer).value_or(std::string(peer));
  if (!isTrustedProxy(peer, trustedProxies)) return own;
  if (const auto real = canonicalAddress(trimWhiteSpace(headers.RealIP))) return *real;
  std::string_view forwarded = headers.ForwardedFor;
  const std::size_t comma = forwarded.rfind(',');
  if (comma != std::string_view::npos) forwarded.remove_prefix(comma + 1);
  // An invalid last entry falls back to the peer, never to an earlier entry.
  if (const auto last = canonicalAddress(trimWhiteSpace(forwarded))) return *last;
  return own;
}

std::string addressGroup(std::string_view address) {
  auto parsed = parseIPAddress(address);
  if (!parsed) return std::string(address);
  if (const auto v4 = ipv4Form(*parsed)) return formatIPv4(*v4);
  // Zeroes the low eight bytes so every address of one /64 gives the same group; ::1 becomes
  // ::/64.
  for (int i = 8; i < 16; ++i) parsed->V6.s6_addr[i] = 0;
  std::string group = formatIPAddress(*parsed);
  group += "/64";
  return group;
}

std::optional<std::string> parsePasswordFile(std::string_view text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // A CRLF line end loses its carriage return too; other spaces stay part of the password.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::optional<std::string> base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = base64Value(c);
    if (value < 0) return std::nullopt;
    // Bits gather six at a time and leave as a byte once eight are held; fewer than eight left at
    // the end are dropped, so YQ gives one byte. Only the low count plus six bits are ever read,
    // so older bits shifting out of the 32-bit value do not matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

bool isAdmin(std::string_view authorization, std::string_view password) {
  authorization = trimWhiteSpace(authorization);
  // The scheme matches in any letter case, and spaces around the header and around the credentials
  // are trimmed.
  if (!startsWithIgnoringASCIICase(authorization, kBasicScheme)) return false;
  const auto credentials = base64Decode(trimWhiteSpace(authorization.substr(kBasicScheme.size())));
  if (!credentials) return false;
  // Digests of equal length, compared in constant time: neither the
  // password's length nor its first differing byte shows in the timing.
  std::string expected(kAdminUser);
  // The expected credentials are the fixed user, a colon and the password, the form Basic sends.
  expected += ':';
  expected += password;
  const Digest given = sha256(*credentials);
  const Digest wanted = sha256(expected);
  return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

}  // namespace netcheck::collector
