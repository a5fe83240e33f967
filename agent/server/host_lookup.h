// The HTTPS client's name lookups. libcurl never calls the C library's
// resolver (whose name-service modules a static program must not load): each
// host name it would look up for a request is looked up here by the
// program's own stub resolver, with the system resolver configuration, and
// handed to libcurl as a CURLOPT_RESOLVE entry. Never throws; a failed
// lookup gives the cause in libcurl's words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/probe/dns_exchange.h"
#include "util/address.h"

namespace netcheck {

// The host and port (the scheme's own when none is written) of a URL; an
// empty host when it does not parse. An IPv6 host keeps its brackets.
struct HostPort {
  std::string Host;
  int Port = 0;
};
HostPort hostPortOf(const std::string& url);

// A name libcurl looks up for a request: the server's, or the proxy's.
struct ConnectName {
  std::string Name;
  int Port = 0;
  bool HTTPProxy = false;  // an HTTP or HTTPS proxy: libcurl words its failure apart
};

// The names libcurl looks up for a request to `target` through `proxy` (the
// CURLOPT_PROXY text, empty for none), read as libcurl reads them: an HTTP
// or HTTPS proxy's host alone (port 1080, 443 for https://, unless written);
// a SOCKS proxy's host and, for socks4:// and socks5://, which resolve
// locally, the server's host too; without a proxy the server's host. An
// address needs no lookup and is left out; so is everything of a proxy
// libcurl would refuse.
std::vector<ConnectName> namesToLookUp(const HostPort& target, std::string_view proxy);

// The CURLOPT_RESOLVE entry "name:port:192.0.2.1,[2001:db8::1]", the
// addresses in the order given.
std::string resolveEntry(const ConnectName& name, const std::vector<IPAddress>& addresses);

// libcurl's cause for a name it could not look up: "Could not resolve host:
// NAME", or "Could not resolve proxy: NAME" for an HTTP or HTTPS proxy.
std::string lookupFailureText(const ConnectName& name);

// The outcome of looking up a request's names.
struct NameLookup {
  std::vector<std::string> Entries;  // CURLOPT_RESOLVE entries, one per name
  std::string Error;                 // the first name that failed, in libcurl's words
  bool TimedOut = false;             // it failed because `until` had passed
};

// Looks up each name with the system resolver configuration (resolv.conf,
// the hosts line of nsswitch.conf, the hosts file) and the configured
// nameservers, the addresses in destination-selection order; every lookup
// is given up at `until`.
NameLookup lookUpNames(const std::vector<ConnectName>& names, Deadline until);

}  // namespace netcheck
