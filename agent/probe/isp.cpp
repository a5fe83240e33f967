#include "agent/probe/isp.h"

#include <arpa/inet.h>

#include "agent/common/address.h"

namespace netcheck {
namespace {

// The labels, exactly as they are reported.
constexpr std::string_view kLabelMobile = "移动";
constexpr std::string_view kLabelTelecom = "电信";
constexpr std::string_view kLabelUnicom = "联通";
constexpr std::string_view kLabelEducation = "教育网";
constexpr std::string_view kLabelUnknown = "未知";

// 198.18.0.0/15: the answer the probe domain gives on the mobile line.
constexpr uint32_t kFakeNet = 0xc6120000;
constexpr uint32_t kFakeNetMask = 0xfffe0000;

// The same network as it appears in IPv6 answer texts (198.18 and 198.19 in
// hexadecimal), matched as written, in lower case.
constexpr std::string_view kFakeNetHex[] = {"c612", "c613"};

struct KnownAnswer {
  std::string_view address;
  std::string_view label;
};
constexpr KnownAnswer kKnownAnswers[] = {
    {"112.0.0.139", kLabelMobile},
    {"218.0.0.189", kLabelTelecom},
    {"221.0.0.130", kLabelUnicom},
    {"166.111.0.61", kLabelEducation},
};

bool inFakeNet(std::string_view text) {
  auto address = parseIPAddress(text);
  if (!address) return false;
  auto v4 = ipv4Form(*address);
  return v4 && (ntohl(v4->s_addr) & kFakeNetMask) == kFakeNet;
}

}  // namespace

std::string getIPISP(std::string_view ipStr) {
  if (inFakeNet(ipStr)) return std::string(kLabelMobile);
  for (std::string_view hex : kFakeNetHex) {
    if (ipStr.find(hex) != std::string_view::npos) return std::string(kLabelMobile);
  }
  for (const KnownAnswer& known : kKnownAnswers) {
    if (ipStr == known.address) return std::string(known.label);
  }
  return std::string(kLabelUnknown);
}

}  // namespace netcheck
