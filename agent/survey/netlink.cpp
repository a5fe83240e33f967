#include "agent/survey/netlink.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace netcheck {

namespace {

// A dump that the kernel marks as interrupted (the list changed while it was
// being read) is asked for again, a few times at most.
constexpr int kDumpAttempts = 3;

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

size_t alignedLength(size_t length) {
  return (length + NLMSG_ALIGNTO - 1) & ~size_t{NLMSG_ALIGNTO - 1};
}

// Receives one datagram whole, whatever its size.
bool receiveDatagram(int fd, std::vector<unsigned char>& datagram) {
  ssize_t size;
  do {
    size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (size < 0 && errno == EINTR);
  if (size <= 0) return false;
  datagram.resize(static_cast<size_t>(size));
  ssize_t received;
  do {
    received = recv(fd, datagram.data(), datagram.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received != size) return false;
  return true;
}

// One dump request of `type` with a zeroed family header of `headerSize`
// bytes (family AF_UNSPEC: every family); the replies are appended to `dump`.
DumpPart requestDump(uint16_t type, size_t headerSize, NetlinkDump& dump) {
  NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return DumpPart::kFailed;
  }
  const unsigned int portId = mnl_socket_get_portid(socket.get());
  const unsigned int sequence = 1;

  alignas(nlmsghdr) unsigned char request[MNL_NLMSG_HDRLEN + 64] = {};
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = sequence;
  mnl_nlmsg_put_extra_header(header, headerSize);
  if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) return DumpPart::kFailed;

  const int fd = mnl_socket_get_fd(socket.get());
  NetlinkDump datagram;
  for (;;) {
    if (!receiveDatagram(fd, datagram)) return DumpPart::kFailed;
    DumpPart part = checkDumpDatagram(datagram, sequence, portId);
    if (part == DumpPart::kInterrupted || part == DumpPart::kFailed) return part;
    dump.insert(dump.end(), datagram.begin(), datagram.end());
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
    std::memcpy(&info, mnl_nlmsg_get_payload(message), sizeof info);
    NetworkLink link;
    link.Index = static_cast<uint32_t>(info.ifi_index);
    link.Flags = info.ifi_flags;
    forEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
      if (mnl_attr_get_type(attribute) == IFLA_IFNAME &&
          mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
        link.Name = mnl_attr_get_str(attribute);
      }
    });
    if (!link.Name.empty()) links.push_back(std::move(link));
  });
  return links;
}

std::vector<LinkAddress> parseAddresses(const NetlinkDump& dump) {
  std::vector<LinkAddress> addresses;
  forEachMessage(dump, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const nlmsghdr* message) {
    ifaddrmsg info;
    std::memcpy(&info, mnl_nlmsg_get_payload(message), sizeof info);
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
      if (mnl_attr_get_payload_len(attribute) != size) return;
      if (mnl_attr_get_type(attribute) == IFA_LOCAL) local = attribute;
      if (mnl_attr_get_type(attribute) == IFA_ADDRESS) address = attribute;
    });
    const nlattr* chosen = local != nullptr ? local : address;
    if (chosen == nullptr) return;

    LinkAddress entry;
    entry.Index = info.ifa_index;
    entry.IP.family = info.ifa_family;
    std::memcpy(info.ifa_family == AF_INET ? static_cast<void*>(&entry.IP.v4)
                                           : static_cast<void*>(&entry.IP.v6),
                mnl_attr_get_payload(chosen), size);
    addresses.push_back(entry);
  });
  return addresses;
}

}  // namespace netcheck
