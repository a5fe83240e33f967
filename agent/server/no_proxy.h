// Whether NO_PROXY (or no_proxy) exempts a request's host from the proxy,
// with the list read the way users write it. Pure; an entry that does not
// parse matches nothing, and the other entries still count.
#pragma once

#include <string_view>

namespace netcheck {

// `noProxy` is split at commas and white space; names match without regard
// to letter case and a final dot. An entry is one of:
//   "*"                                       every host
//   "example.edu", ".example.edu", "*.example.edu"
//                                             the name and every name under it
//   "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "10.0.0.0/8", "2001:db8::/32"
//                                             a host given as an address in it
// each but "*" optionally followed by ":port" ("example.edu:8443",
// "[2001:db8::1]:443"): then only requests to that port are exempt.
// `host` is the URL's host (an IPv6 address with or without brackets).
bool noProxyExempts(std::string_view noProxy, std::string_view host, int port);

}  // namespace netcheck
