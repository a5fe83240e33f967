#include "agent/survey/outbound_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/common/address.h"
#include "agent/common/unique_fd.h"

namespace netcheck {

namespace {

// Any public address will do: only the kernel's route choice is read.
constexpr const char* kOutboundTarget = "8.8.8.8";
constexpr uint16_t kOutboundPort = 53;

}  // namespace

std::string getOutboundIP() {
  UniqueFd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd.valid()) return "";

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kOutboundPort);
  inet_pton(AF_INET, kOutboundTarget, &target.sin_addr);
  // Connecting a UDP socket sends nothing; it fixes the route and the source.
  if (connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return "";
  }

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      length < sizeof local || local.sin_family != AF_INET) {
    return "";
  }
  return formatIPv4(local.sin_addr);
}

}  // namespace netcheck
