// The kernel's links and addresses as rtnetlink dumps them. The dump calls
// send the requests over a netlink socket of agent/common/socket and return
// the raw replies (std::nullopt when the socket or the dump fails); the
// message format is read here: the parsers walk those bytes, skip every
// message or attribute they cannot read and stop at a length that runs past
// the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/address.h"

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

enum class DumpPart { kMore, kDone, kInterrupted, kFailed };

// What one reply datagram to the dump request `sequence` of port `portId`
// says: more datagrams follow, the dump is done (NLMSG_DONE), the kernel
// marked it interrupted (NLM_F_DUMP_INTR: ask again), or it failed
// (NLMSG_ERROR, another request's sequence or port, bytes that are not whole
// messages).
DumpPart checkDumpDatagram(const NetlinkDump& datagram, uint32_t sequence, uint32_t portId);

}  // namespace netcheck
