// The DNS line probe: resolves the probe domain and labels every answer with
// the carrier line it indicates. Never throws and never prints; a failed
// lookup gives "解析失败: " and the resolver's error text.
#pragma once

#include <string>
#include <string_view>

#include "agent/probe/stub_resolver.h"

namespace netcheck {

// Resolves `domain` with every exchange sent over UDP to `dnsServer` port 53;
// an empty `dnsServer` means resolveDomain(domain).
std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer);

// Resolves `domain` through the system's resolver configuration.
std::string resolveDomain(std::string_view domain);

// The probe's result text for a lookup's outcome: the IPv4 forms of the
// addresses, or all addresses when none has one, each "%s (%s)" with its ISP
// label, joined with ", "; "解析失败: " and the error text for a failure.
std::string formatProbeResult(const LookupResult& result);

}  // namespace netcheck
