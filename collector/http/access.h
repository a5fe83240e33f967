// Who is asking: the client address a request counts as coming from, and the
// admin login of the records page. Pure functions; they never fail: a header
// that does not parse counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::collector {

// The headers that may name the client behind a reverse proxy.
struct ProxyHeaders {
  std::string_view RealIP;        // X-Real-IP
  std::string_view ForwardedFor;  // the last X-Forwarded-For header
};

// The proxies --trust-proxy trusts when given no addresses: loopback's.
inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.1,::1";

// The addresses of a comma-separated list, each in canonical form (as
// clientAddress gives a peer); std::nullopt when an entry is no address or
// the list is empty.
std::optional<std::vector<std::string>> parseProxyList(std::string_view text);

// True when the peer's address is one of the trusted proxies (canonical).
bool isTrustedProxy(std::string_view peer, const std::vector<std::string>& trustedProxies);

// The client address: the peer's address, or, when the peer is one of the
// trusted proxies, the address in X-Real-IP or else the last entry of
// X-Forwarded-For, whichever holds a valid address first. IPv4-mapped IPv6
// peers are given in dotted form. A client that reaches the collector
// directly cannot name another address.
std::string clientAddress(std::string_view peer, const ProxyHeaders& headers,
                          const std::vector<std::string>& trustedProxies);

// What a per-address limit counts a client address as: an IPv4 address
// itself, an IPv6 address's /64 ("2001:db8:1:2::/64"; one site's network,
// whose addresses a client may change at will); any other text as it is.
std::string addressGroup(std::string_view address);

// The password in the text of a password file: the first line without its
// line end. std::nullopt when that line is empty.
std::optional<std::string> parsePasswordFile(std::string_view text);

// Decodes standard base64 (with or without padding); std::nullopt on any
// character outside the alphabet.
std::optional<std::string> base64Decode(std::string_view text);

// True when the Authorization header carries HTTP Basic credentials of the
// user "admin" with this password. The comparison takes the same time
// whatever the credentials hold.
bool isAdmin(std::string_view authorization, std::string_view password);

}  // namespace netcheck::collector
