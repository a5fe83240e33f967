// Who is asking: the client address a request counts as coming from, and the
// admin login of the records page. Pure functions; they never fail: a header
// that does not parse counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netcheck::collector {

// The headers that may name the client behind a reverse proxy.
struct ProxyHeaders {
  std::string_view RealIP;        // X-Real-IP
  std::string_view ForwardedFor;  // the last X-Forwarded-For header
};

// The client address: the peer's address, or, when trustProxy is set and the
// peer is on loopback, the address in X-Real-IP or else the last entry of
// X-Forwarded-For, whichever holds a valid address first. IPv4-mapped IPv6
// peers are given in dotted form.
std::string clientAddress(std::string_view peer, const ProxyHeaders& headers, bool trustProxy);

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
