// The few libmnl functions the survey's rtnetlink dump uses, for the static
// build: Debian ships libmnl only as a shared library. They follow libmnl's
// documented behaviour (the same header declares them), except that a
// message or attribute length is compared without a sign, so that a length
// past the buffer stops the walk instead of reading beyond it.

#include <errno.h>
#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Holds the descriptor and the bound address; getsockname fills in the port id that
// mnl_socket_get_portid returns.
struct mnl_socket {
  int fd;
  sockaddr_nl addr;
};

namespace {

// Drops const so the walkers, which take const headers, can return the mutable pointers their
// signatures promise.
char* bytes(const void* p) { return static_cast<char*>(const_cast<void*>(p)); }

// A zero port id, either in the message or from the caller, skips the check; otherwise the two
// must be equal.
bool portIdOk(const nlmsghdr* message, unsigned int portId) {
  return message->nlmsg_pid == 0 || portId == 0 || message->nlmsg_pid == portId;
}

// The same rule for sequence numbers: zero on either side accepts the message.
bool sequenceOk(const nlmsghdr* message, unsigned int sequence) {
  return message->nlmsg_seq == 0 || sequence == 0 || message->nlmsg_seq == sequence;
}

// NLMSG_ERROR: an acknowledgement (error 0) ends the run, an error fails it.
int errorMessage(const nlmsghdr* message) {
  // A reply too short to hold nlmsgerr is refused before its payload is read, e.g. a 2-byte
  // payload gives EBADMSG.
  if (message->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
  // Error codes arrive negated, so errno takes the magnitude either way: -ENODEV sets ENODEV.
  errno = error->error < 0 ? -error->error : error->error;
  // Error 0 is an acknowledgement, and MNL_CB_STOP ends the run without failing it.
  return error->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

}  // namespace

extern "C" {

mnl_socket* mnl_socket_open2(int bus, int flags) {
  int fd = socket(AF_NETLINK, SOCK_RAW | flags, bus);
  if (fd < 0) return nullptr;
  // calloc zeroes the address, so nl_pid stays 0 until bind fills it. On allocation failure the
  // descriptor is closed before returning null.
  auto* nl = static_cast<mnl_socket*>(std::calloc(1, sizeof(mnl_socket)));
  if (nl == nullptr) {
    close(fd);
    return nullptr;
  }
  nl->fd = fd;
  return nl;
}

mnl_socket* mnl_socket_open(int bus) { return mnl_socket_open2(bus, 0); }

int mnl_socket_bind(mnl_socket* nl, unsigned int groups, pid_t pid) {
  nl->addr.nl_family = AF_NETLINK;
  nl->addr.nl_groups = groups;
  nl->addr.nl_pid = static_cast<__u32>(pid);
  if (bind(nl->fd, reinterpret_cast<sockaddr*>(&nl->addr), sizeof nl->addr) < 0) return -1;
  socklen_t size = sizeof nl->addr;
  // The address is read back because a pid of 0 lets the kernel pick the port id. A reply of
  // another size or family is refused with EINVAL.
  if (getsockname(nl->fd, reinterpret_cast<sockaddr*>(&nl->addr), &size) < 0) return -1;
  if (size != sizeof nl->addr || nl->addr.nl_family != AF_NETLINK) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int mnl_socket_close(mnl_socket* nl) {
  int result = close(nl->fd);
  std::free(nl);
  return result;
}

int mnl_socket_get_fd(const mnl_socket* nl) { return nl->fd; }

unsigned int mnl_socket_get_portid(const mnl_socket* nl) { return nl->addr.nl_pid; }

ssize_t mnl_socket_sendto(const mnl_socket* nl, const void* request, size_t size) {
  // Port id 0 with no groups addresses the kernel.
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  return sendto(nl->fd, request, size, 0, reinterpret_cast<const sockaddr*>(&kernel),
                sizeof kernel);
}

size_t mnl_nlmsg_size(size_t len) { return len + MNL_NLMSG_HDRLEN; }

size_t mnl_nlmsg_get_payload_len(const nlmsghdr* message) {
  return message->nlmsg_len - MNL_NLMSG_HDRLEN;
}

nlmsghdr* mnl_nlmsg_put_header(void* buffer) {
  std::memset(buffer, 0, MNL_NLMSG_HDRLEN);
  auto* message = static_cast<nlmsghdr*>(buffer);
  message->nlmsg_len = MNL_NLMSG_HDRLEN;
  return message;
}

void* mnl_nlmsg_put_extra_header(nlmsghdr* message, size_t size) {
  // The extra header starts at the current end of the message. The length grows by the aligned
  // size, so whatever is appended next stays aligned.
  char* tail = bytes(message) + message->nlmsg_len;
  message->nlmsg_len += MNL_ALIGN(size);
  std::memset(tail, 0, size);
  return tail;
}

// len is the count of bytes left. It is first checked to hold a header, so the cast is positive
// and nlmsg_len is compared unsigned: a length of 0xFFFFFFF0 is above len rather than negative,
// and the walk stops.
bool mnl_nlmsg_ok(const nlmsghdr* message, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
         message->nlmsg_len <= static_cast<unsigned int>(len);
}

nlmsghdr* mnl_nlmsg_next(const nlmsghdr* message, int* len) {
  *len -= static_cast<int>(MNL_ALIGN(message->nlmsg_len));
  return reinterpret_cast<nlmsghdr*>(bytes(message) + MNL_ALIGN(message->nlmsg_len));
}

void* mnl_nlmsg_get_payload(const nlmsghdr* message) { return bytes(message) + MNL_NLMSG_HDRLEN; }

void* mnl_nlmsg_get_payload_offset(const nlmsghdr* message, size_t offset) {
  return bytes(message) + MNL_NLMSG_HDRLEN + MNL_ALIGN(offset);
}

// Without callbacks: checks port and sequence, fails on an interrupted dump
// or NLMSG_ERROR, stops at NLMSG_DONE.
int mnl_cb_run(const void* buffer, size_t size, unsigned int sequence, unsigned int portId,
               mnl_cb_t, void*) {
  int len = static_cast<int>(size);
  int result = MNL_CB_OK;
  // The callback and its data are never called. Each message is only checked, in this order: port,
  // sequence, interrupted dump, then type.
  for (auto* message = static_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(message, len);
       message = mnl_nlmsg_next(message, &len)) {
    if (!portIdOk(message, portId)) {
      errno = ESRCH;
      return MNL_CB_ERROR;
    }
    if (!sequenceOk(message, sequence)) {
      errno = EPROTO;
      return MNL_CB_ERROR;
    }
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) {
      errno = EINTR;
      return MNL_CB_ERROR;
    }
    // NLMSG_DONE ends the dump successfully, even if more bytes follow it.
    if (message->nlmsg_type == NLMSG_DONE) return MNL_CB_STOP;
    if (message->nlmsg_type == NLMSG_ERROR) {
      result = errorMessage(message);
      // MNL_CB_ERROR (-1) and MNL_CB_STOP (0) are both at most MNL_CB_STOP, so an error or an
      // acknowledgement ends the run at once.
      if (result <= MNL_CB_STOP) return result;
    }
  }
  // A buffer used up without DONE gives MNL_CB_OK, which libmnl's convention reads as keep
  // receiving.
  return result;
}

// The mask drops the nested and byte-order flag bits that share nla_type.
uint16_t mnl_attr_get_type(const nlattr* attribute) { return attribute->nla_type & NLA_TYPE_MASK; }

uint16_t mnl_attr_get_len(const nlattr* attribute) { return attribute->nla_len; }

uint16_t mnl_attr_get_payload_len(const nlattr* attribute) {
  // Precondition: nla_len is at least MNL_ATTR_HDRLEN, as mnl_attr_ok requires of any attribute it
  // accepts.
  return static_cast<uint16_t>(attribute->nla_len - MNL_ATTR_HDRLEN);
}

void* mnl_attr_get_payload(const nlattr* attribute) { return bytes(attribute) + MNL_ATTR_HDRLEN; }

const char* mnl_attr_get_str(const nlattr* attribute) {
  return static_cast<const char*>(mnl_attr_get_payload(attribute));
}

bool mnl_attr_ok(const nlattr* attribute, int len) {
  // The same unsigned comparison as mnl_nlmsg_ok: a length of 0xFFFF exceeds any remaining count
  // and stops the walk.
  return len >= static_cast<int>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) &&
         attribute->nla_len <= static_cast<unsigned int>(len);
}

nlattr* mnl_attr_next(const nlattr* attribute) {
  // Steps over the aligned length, e.g. a 5-byte attribute advances 8 bytes; the remaining count
  // is not tracked here.
  return reinterpret_cast<nlattr*>(bytes(attribute) + MNL_ALIGN(attribute->nla_len));
}

// The fixed-size integer types and the NUL-terminated string.
int mnl_attr_validate(const nlattr* attribute, mnl_attr_data_type type) {
  // For the integer types a payload longer than the type passes; only a shorter one gives ERANGE.
  const uint16_t len = mnl_attr_get_payload_len(attribute);
  size_t want = 0;
  switch (type) {
    case MNL_TYPE_U8: want = 1; break;
    case MNL_TYPE_U16: want = 2; break;
    case MNL_TYPE_U32: want = 4; break;
    case MNL_TYPE_U64: want = 8; break;
    case MNL_TYPE_NUL_STRING:
      // An empty payload has no room for the terminator, which gives ERANGE rather than EINVAL.
      if (len == 0) {
        errno = ERANGE;
        return -1;
      }
      // Only the last payload byte must be NUL; an earlier NUL is allowed.
      if (mnl_attr_get_str(attribute)[len - 1] != '\0') {
        errno = EINVAL;
        return -1;
      }
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
  if (len < want) {
    errno = ERANGE;
    return -1;
  }
  return 0;
}

}  // extern "C"
