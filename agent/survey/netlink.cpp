#include "agent/survey/netlink.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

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

enum class DumpStatus { kComplete, kInterrupted, kFailed };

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
DumpStatus requestDump(uint16_t type, size_t headerSize, NetlinkDump& dump) {
  NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return DumpStatus::kFailed;
  }
  const unsigned int portId = mnl_socket_get_portid(socket.get());
  const unsigned int sequence = 1;

  alignas(nlmsghdr) unsigned char request[MNL_NLMSG_HDRLEN + 64] = {};
  nlmsghdr* header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = sequence;
  mnl_nlmsg_put_extra_header(header, headerSize);
  if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) return DumpStatus::kFailed;

  const int fd = mnl_socket_get_fd(socket.get());
  std::vector<unsigned char> datagram;
  for (;;) {
    if (!receiveDatagram(fd, datagram)) return DumpStatus::kFailed;
    // Checks sequence and port, stops at NLMSG_DONE, fails on NLMSG_ERROR.
    int result = mnl_cb_run(datagram.data(), datagram.size(), sequence, portId, nullptr, nullptr);
    if (result == MNL_CB_ERROR) {
      return errno == EINTR ? DumpStatus::kInterrupted : DumpStatus::kFailed;
    }
    dump.insert(dump.end(), datagram.begin(), datagram.end());
    dump.resize(MNL_ALIGN(dump.size()), 0);
    if (result == MNL_CB_STOP) return DumpStatus::kComplete;
  }
}

std::optional<NetlinkDump> completeDump(uint16_t type, size_t headerSize) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    NetlinkDump bytes;
    DumpStatus status = requestDump(type, headerSize, bytes);
    if (status == DumpStatus::kComplete) return bytes;
    if (status == DumpStatus::kFailed) return std::nullopt;
  }
  return std::nullopt;
}

// Calls `visit(message)` for every message of `type` whose payload holds at
// least `headerSize` bytes, up to NLMSG_DONE or the end of the bytes.
template <typename Visit>
void forEachMessage(const NetlinkDump& dump, uint16_t type, size_t headerSize, Visit visit) {
  if (dump.size() > static_cast<size_t>(INT32_MAX)) return;
  int remaining = static_cast<int>(dump.size());
  for (auto* message = reinterpret_cast<const nlmsghdr*>(dump.data());
       mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
    if (message->nlmsg_type == NLMSG_DONE) return;
    if (message->nlmsg_type != type || mnl_nlmsg_get_payload_len(message) < headerSize) continue;
    visit(message);
  }
}

// Calls `visit(attribute)` for every attribute after the family header of
// `headerSize` bytes. The end is the message's own length, not its aligned
// length, which may reach past the last message of the bytes.
template <typename Visit>
void forEachAttribute(const nlmsghdr* message, size_t headerSize, Visit visit) {
  const char* end = reinterpret_cast<const char*>(message) + message->nlmsg_len;
  auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, headerSize));
  while (mnl_attr_ok(attribute, static_cast<int>(end - reinterpret_cast<const char*>(attribute)))) {
    visit(attribute);
    attribute = mnl_attr_next(attribute);
  }
}

}  // namespace

std::optional<NetlinkDump> dumpLinks() { return completeDump(RTM_GETLINK, sizeof(ifinfomsg)); }

std::optional<NetlinkDump> dumpAddresses() { return completeDump(RTM_GETADDR, sizeof(ifaddrmsg)); }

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
