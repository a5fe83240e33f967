#include "agent/probe/isp.h"

#include <arpa/inet.h>

#include "record/line.h"
#include "util/address.h"

namespace netcheck {
namespace {

// 198.18.0.0/15: the answer the probe domain gives on the mobile line.
constexpr uint32_t kFakeNet = 0xc6120000;
constexpr uint32_t kFakeNetMask = 0xfffe0000;

// The same network as it appears in IPv6 answer texts (198.18 and 198.19 in
// hexadecimal), matched as written, in lower case.
constexpr std::string_view kFakeNetHex[] = {"c612", "c613"};

bool inFakeNet(std::string_view text) {
  auto address = parseIPAddress(text);
  if (!address) return false;
  auto v4 = ipv4Form(*address);
  return v4 && (ntohl(v4->s_addr) & kFakeNetMask) == kFakeNet;
}

}  // namespace

std::string getIPISP(std::string_view ipStr) {
  const std::string mobile(lineLabel(Line::kMobile));
  if (inFakeNet(ipStr)) return mobile;
  for (std::string_view hex : kFakeNetHex) {
    if (ipStr.find(hex) != std::string_view::npos) return mobile;
  }
  // The probe domain's answer on each line, byte for byte.
  for (const LineInfo& info : kLines) {
    if (ipStr == info.Answer) return std::string(info.Label);
  }
  return std::string(kUnknownLineLabel);
}

}  // namespace netcheck
