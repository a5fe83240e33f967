// The host's active interfaces with their IPv4 addresses, the nameservers of
// /etc/resolv.conf and the interface that carries outbound traffic. Never
// throws: an unreadable resolver file gives empty DNS lists, a failed
// interface listing gives no entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

struct InterfaceDetails {
  std::string Name;
  std::vector<std::string> IPs;  // IPv4, dotted decimal, never empty
  std::vector<std::string> DNS;  // nameservers as written in the resolver file
};

struct InterfacesInfo {
  std::vector<InterfaceDetails> details;
  std::string summary;   // "name|ip,ip|dns,dns" items joined by ";"
  std::string outbound;  // "eth0 (192.168.1.10)", or empty without outbound address
};

InterfacesInfo getInterfacesInfo();

}  // namespace netcheck
