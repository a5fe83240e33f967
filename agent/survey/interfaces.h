// The host's active interfaces with their IPv4 addresses, the nameservers of
// /etc/resolv.conf and the interface that carries outbound traffic. Never
// throws: an unreadable resolver file gives empty DNS lists, a failed
// interface listing gives no entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/survey/netlink.h"

namespace netcheck {

struct InterfaceDetails {
  std::string Name;
  std::vector<std::string> IPs;  // IPv4, dotted decimal, never empty
  std::vector<std::string> DNS;  // nameservers as written in the resolver file
};

struct InterfacesInfo {
  std::vector<InterfaceDetails> Details;
  std::string Summary;   // "name|ip,ip|dns,dns" items joined by ";"
  std::string Outbound;  // "eth0 (192.168.1.10)", or empty without outbound address
};

InterfacesInfo getInterfacesInfo();

// One entry per link that is up and not loopback and holds an IPv4 (or
// IPv4-mapped) address outside 127.0.0.0/8: its addresses in the given
// order, dotted, and `nameservers` as its DNS list.
std::vector<InterfaceDetails> collectInterfaces(const std::vector<NetworkLink>& links,
                                                const std::vector<LinkAddress>& addresses,
                                                const std::vector<std::string>& nameservers);

// "name|ip,ip|dns,dns" for each entry, joined by ";".
std::string formatInterfacesSummary(const std::vector<InterfaceDetails>& details);

// "name (address)" for the last entry holding `outboundIP`, "未知 (address)"
// when none holds it; empty when `outboundIP` is empty.
std::string formatOutbound(const std::vector<InterfaceDetails>& details,
                           const std::string& outboundIP);

}  // namespace netcheck
