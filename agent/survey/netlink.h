// The kernel's links and addresses as rtnetlink dumps them. The dump calls
// do the socket work and return the raw messages (std::nullopt when the
// socket or the dump fails); the parsers walk those bytes and skip every
// message or attribute they cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/address.h"

namespace netcheck {

// Netlink messages back to back, each starting on a 4-byte boundary.
using NetlinkDump = std::vector<unsigned char>;

struct NetworkLink {
  uint32_t Index = 0;
  std::string Name;
  uint32_t Flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
};

struct LinkAddress {
  uint32_t Index = 0;  // the link that holds the address
  IPAddress IP;        // the local address (on a point-to-point link, not the peer's)
};

// RTM_GETLINK and RTM_GETADDR dumps of every family, in the kernel's order.
std::optional<NetlinkDump> dumpLinks();
std::optional<NetlinkDump> dumpAddresses();

// The RTM_NEWLINK / RTM_NEWADDR messages of a dump, in order, up to its end.
std::vector<NetworkLink> parseLinks(const NetlinkDump& dump);
std::vector<LinkAddress> parseAddresses(const NetlinkDump& dump);

}  // namespace netcheck
