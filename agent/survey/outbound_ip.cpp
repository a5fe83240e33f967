#include "agent/survey/outbound_ip.h"

#include "agent/common/socket.h"
#include "util/address.h"

namespace netcheck {

namespace {

// Any public address will do: only the kernel's route choice is read.
constexpr std::string_view kOutboundTarget = "8.8.8.8";
constexpr uint16_t kOutboundPort = 53;

}  // namespace

std::string getOutboundIP() {
  std::optional<IPAddress> target = parseIPAddress(kOutboundTarget);
  if (!target) return "";
  std::optional<IPAddress> local = localAddressToward({*target, kOutboundPort, 0});
  if (!local) return "";
  return formatIPAddress(*local);
}

}  // namespace netcheck
