// Feeds arbitrary bytes to the rtnetlink dump parsers and the reply datagram
// check: whatever the lengths claim, nothing is read outside the bytes, and
// every link and address read is one the survey can use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/survey/netlink.h"
#include "fuzz/fuzz_check.h"
#include "util/address.h"

namespace {

bool sameAddress(const netcheck::IPAddress& a, const netcheck::IPAddress& b) {
  if (a.Family != b.Family) return false;
  return a.Family == AF_INET ? std::memcmp(&a.V4, &b.V4, sizeof a.V4) == 0
                             : std::memcmp(&a.V6, &b.V6, sizeof a.V6) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netcheck;
  // Exactly the input's bytes, so that AddressSanitizer sees any read past them.
  const NetlinkDump dump(data, data + size);

  for (const NetworkLink& link : parseLinks(dump)) {
    check(!link.Name.empty());
    check(link.Name.find('\0') == std::string::npos);
  }
  for (const LinkAddress& address : parseAddresses(dump)) {
    check(address.IP.Family == AF_INET || address.IP.Family == AF_INET6);
    // The address text the survey prints reads back as the same address.
    std::optional<IPAddress> again = parseIPAddress(formatIPAddress(address.IP));
    check(again && sameAddress(*again, address.IP));
  }
  DumpPart part = checkDumpDatagram(dump, 1, 0x1234);
  check(part == DumpPart::kMore || part == DumpPart::kDone || part == DumpPart::kInterrupted ||
        part == DumpPart::kFailed);
  return 0;
}
