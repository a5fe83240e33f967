#include "agent/probe/probe.h"

#include "agent/probe/isp.h"
#include "agent/probe/stub_resolver.h"
#include "util/address.h"
#include "util/text.h"

namespace netcheck {
namespace {

constexpr std::string_view kFailurePrefix = "解析失败: ";
constexpr std::string_view kEntrySeparator = ", ";
constexpr uint16_t kDnsPort = 53;

// `dnsServer` as an endpoint on port 53: an IPv4 or IPv6 address text, an
// IPv6 one perhaps with a zone ("fe80::1%eth0", by name or index).
std::optional<Endpoint> dnsServerEndpoint(std::string_view dnsServer) {
  size_t percent = dnsServer.find('%');
  auto address = parseIPAddress(dnsServer.substr(0, percent));
  if (!address) return std::nullopt;
  Endpoint endpoint{*address, kDnsPort, 0};
  if (percent == std::string_view::npos) return endpoint;
  if (address->Family != AF_INET6) return std::nullopt;
  endpoint.ScopeId = zoneIndex(dnsServer.substr(percent + 1));
  if (endpoint.ScopeId == 0) return std::nullopt;
  return endpoint;
}

// Every connection of the probe: a fresh UDP socket to `dnsServer` port 53,
// whatever kind and nameserver the resolver asks for.
Connection connectDnsServer(std::string_view dnsServer, Deadline deadline) {
  std::string target = joinHostPort(dnsServer, kDnsPort);
  auto endpoint = dnsServerEndpoint(dnsServer);
  if (!endpoint) {
    Connection failed;
    failed.Error = "dial udp " + target + ": " + std::string(kInvalidAddress);
    return failed;
  }
  // A UDP connect only picks the route: it never waits, so no connect limit applies.
  return dial(Transport::kUDP, *endpoint, target, deadline);
}

}  // namespace

std::string formatProbeResult(const LookupResult& result) {
  if (!result.Error.empty()) return std::string(kFailurePrefix) + result.Error;
  std::vector<std::string> entries;
  auto addEntry = [&entries](const std::string& text) {
    entries.push_back(text + " (" + getIPISP(text) + ")");
  };
  for (const IPAddress& address : result.Addresses) {
    if (auto v4 = ipv4Form(address)) addEntry(formatIPv4(*v4));
  }
  if (entries.empty()) {
    for (const IPAddress& address : result.Addresses) addEntry(formatIPAddress(address));
  }
  return join(entries, kEntrySeparator);
}

std::string resolveDomainWithDNS(std::string_view domain, std::string_view dnsServer) {
  if (dnsServer.empty()) return resolveDomain(domain);
  ConnectFunction connect = [dnsServer](Transport, const Nameserver&, Deadline deadline) {
    return connectDnsServer(dnsServer, deadline);
  };
  return formatProbeResult(
      lookupIPAddresses(domain, readResolverConfig(), readHostsOrder(), readHostsText(), connect));
}

std::string resolveDomain(std::string_view domain) {
  return formatProbeResult(lookupIPAddresses(domain, readResolverConfig(), readHostsOrder(),
                                             readHostsText(), connectNameserver));
}

}  // namespace netcheck
