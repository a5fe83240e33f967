#include "agent/survey/netlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "agent/common/socket.h"

namespace netcheck {

namespace {

// A dump that the kernel marks as interrupted (the list changed while it was
// being read) is asked for again, a few times at most.
constexpr int kDumpAttempts = 3;

// The family headers the dumps ask with; the larger fixes the request's size.
constexpr size_t kLargestFamilyHeader = std::max(sizeof(ifinfomsg), sizeof(ifaddrmsg));

// In size_t: the kernel's NLMSG_ALIGN and NLA_ALIGN work in unsigned int.
size_t alignedLength(size_t length) {
  return (length + NLMSG_ALIGNTO - 1) & ~size_t{NLMSG_ALIGNTO - 1};
}

const unsigned char* payloadOf(const nlmsghdr* message) {
  return reinterpret_cast<const unsigned char*>(message) + NLMSG_HDRLEN;
}

uint16_t typeOf(const nlattr* attribute) { return attribute->nla_type & NLA_TYPE_MASK; }

const unsigned char* payloadOf(const nlattr* attribute) {
  return reinterpret_cast<const unsigned char*>(attribute) + NLA_HDRLEN;
}

// Only called on an attribute whose nla_len covers its header.
size_t payloadLength(const nlattr* attribute) { return attribute->nla_len - size_t{NLA_HDRLEN}; }

// Sends the dump request of `type` with a zeroed family header of
// `headerSize` bytes (family AF_UNSPEC: every family) to the kernel.
bool sendDumpRequest(int fd, uint16_t type, size_t headerSize, uint32_t sequence) {
  if (headerSize > kLargestFamilyHeader) return false;
  alignas(nlmsghdr) unsigned char request[NLMSG_SPACE(kLargestFamilyHeader)] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  header->nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + alignedLength(headerSize));
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = sequence;
  return sendToKernel(fd, std::span(request, header->nlmsg_len));
}

// One dump request of `type` with a family header of `headerSize` bytes; the
// replies are appended to `dump`.
DumpPart requestDump(uint16_t type, size_t headerSize, NetlinkDump& dump) {
  std::optional<NetlinkSocket> socket = openNetlinkSocket(NETLINK_ROUTE);
  if (!socket) return DumpPart::kFailed;
  const uint32_t sequence = 1;
  if (!sendDumpRequest(socket->Fd.get(), type, headerSize, sequence)) return DumpPart::kFailed;

  for (;;) {
    std::optional<NetlinkDump> datagram = receiveDatagram(socket->Fd.get());
    if (!datagram) return DumpPart::kFailed;
    DumpPart part = checkDumpDatagram(*datagram, sequence, socket->PortId);
    if (part == DumpPart::kInterrupted || part == DumpPart::kFailed) return part;
    dump.insert(dump.end(), datagram->begin(), datagram->end());
    dump.resize(alignedLength(dump.size()), 0);  // the next datagram's messages stay aligned
    if (part == DumpPart::kDone) return part;
  }
}

std::optional<NetlinkDump> completeDump(uint16_t type, size_t headerSize) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    NetlinkDump bytes;
    DumpPart part = requestDump(type, headerSize, bytes);
    if (part == DumpPart::kDone) return bytes;
    if (part == DumpPart::kFailed) return std::nullopt;
  }
  return std::nullopt;
}

// Calls `visit(message)` for each message of `bytes`, in order, while it
// returns true. Every message visited lies whole inside the bytes: the walk
// stops at a header cut short and at a length below the header's or past the
// end. False when it stopped at such bytes, true when it reached the end or
// `visit` ended it.
template <typename Visit>
bool walkMessages(const NetlinkDump& bytes, Visit visit) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t remaining = bytes.size() - offset;
    if (remaining < sizeof(nlmsghdr)) return false;
    const auto* message = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
    const size_t length = message->nlmsg_len;
    if (length < sizeof(nlmsghdr) || length > remaining) return false;
    if (!visit(message)) return true;
    // The last message of the bytes may lack its padding.
    offset += std::min(alignedLength(length), remaining);
  }
  return true;
}

// Calls `visit(message)` for every message of `type` whose payload holds at
// least `headerSize` bytes, up to NLMSG_DONE or the end of the bytes.
template <typename Visit>
void forEachMessage(const NetlinkDump& dump, uint16_t type, size_t headerSize, Visit visit) {
  walkMessages(dump, [&](const nlmsghdr* message) {
    if (message->nlmsg_type == NLMSG_DONE) return false;
    if (message->nlmsg_type == type && message->nlmsg_len - NLMSG_HDRLEN >= headerSize) {
      visit(message);
    }
    return true;
  });
}

// Calls `visit(attribute)` for every attribute after the family header of
// `headerSize` bytes, up to the first one that does not lie whole inside the
// message's own length (not its aligned length, which may reach past the
// last message of the bytes).
template <typename Visit>
void forEachAttribute(const nlmsghdr* message, size_t headerSize, Visit visit) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message);
  const size_t end = message->nlmsg_len;
  size_t offset = NLMSG_HDRLEN + alignedLength(headerSize);
  while (offset <= end && end - offset >= sizeof(nlattr)) {
    const auto* attribute = reinterpret_cast<const nlattr*>(bytes + offset);
    if (attribute->nla_len < sizeof(nlattr) || attribute->nla_len > end - offset) return;
    visit(attribute);
    offset += alignedLength(attribute->nla_len);
  }
}

}  // namespace

std::optional<NetlinkDump> dumpLinks() { return completeDump(RTM_GETLINK, sizeof(ifinfomsg)); }

std::optional<NetlinkDump> dumpAddresses() { return completeDump(RTM_GETADDR, sizeof(ifaddrmsg)); }

DumpPart checkDumpDatagram(const NetlinkDump& datagram, uint32_t sequence, uint32_t portId) {
  DumpPart part = DumpPart::kMore;
  bool whole = walkMessages(datagram, [&](const nlmsghdr* message) {
    // A zero sequence or port in the message is not checked.
    if ((message->nlmsg_seq != 0 && message->nlmsg_seq != sequence) ||
        (message->nlmsg_pid != 0 && message->nlmsg_pid != portId)) {
      part = DumpPart::kFailed;
    } else if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
      part = DumpPart::kInterrupted;
    } else if (message->nlmsg_type == NLMSG_ERROR) {
      part = DumpPart::kFailed;
    } else if (message->nlmsg_type == NLMSG_DONE) {
      part = DumpPart::kDone;
    }
    return part == DumpPart::kMore;
  });
  return whole ? part : DumpPart::kFailed;
}

std::vector<NetworkLink> parseLinks(const NetlinkDump& dump) {
  std::vector<NetworkLink> links;
  forEachMessage(dump, RTM_NEWLINK, sizeof(ifinfomsg), [&](const nlmsghdr* message) {
    ifinfomsg info;
    std::memcpy(&info, payloadOf(message), sizeof info);
    NetworkLink link;
    link.Index = static_cast<uint32_t>(info.ifi_index);
    link.Flags = info.ifi_flags;
    forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
      if (typeOf(attribute) != IFLA_IFNAME) return;
      // A name ends in its NUL; one without is not read.
      const auto* name = reinterpret_cast<const char*>(payloadOf(attribute));
      const size_t length = payloadLength(attribute);
      if (length == 0 || name[length - 1] != '\0') return;
      link.Name.assign(name, strnlen(name, length));
    });
    if (!link.Name.empty()) links.push_back(std::move(link));
  });
  return links;
}

std::vector<LinkAddress> parseAddresses(const NetlinkDump& dump) {
  std::vector<LinkAddress> addresses;
  forEachMessage(dump, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const nlmsghdr* message) {
    ifaddrmsg info;
    std::memcpy(&info, payloadOf(message), sizeof info);
    size_t size;
    if (info.ifa_family == AF_INET) {
      size = sizeof(in_addr);
    } else if (info.ifa_family == AF_INET6) {
      size = sizeof(in6_addr);
    } else {
      return;
    }
    // IFA_LOCAL is the local address; on a point-to-point link IFA_ADDRESS
    // is the peer's. Without IFA_LOCAL (IPv6 as a rule) IFA_ADDRESS is ours.
    const nlattr* local = nullptr;
    const nlattr* address = nullptr;
    forEachAttribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
      if (payloadLength(attribute) != size) return;
      if (typeOf(attribute) == IFA_LOCAL) local = attribute;
      if (typeOf(attribute) == IFA_ADDRESS) address = attribute;
    });
    const nlattr* chosen = local != nullptr ? local : address;
    if (chosen == nullptr) return;

    LinkAddress entry;
    entry.Index = info.ifa_index;
    entry.IP.Family = info.ifa_family;
    std::memcpy(info.ifa_family == AF_INET ? static_cast<void*>(&entry.IP.V4)
                                           : static_cast<void*>(&entry.IP.V6),
                payloadOf(chosen), size);
    addresses.push_back(entry);
  });
  return addresses;
}

}  // namespace netcheck
